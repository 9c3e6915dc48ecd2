import QtQuick 2.15

PagePlaceholder {
    title: qsTranslate("SignInPage", "Sign In")
    subtitle: qsTranslate("SignInPage", "'Sign In' or 'Create Account' will open your default web browser")
}
