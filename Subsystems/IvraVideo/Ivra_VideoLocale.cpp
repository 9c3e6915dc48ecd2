// The country of the current locale, as the encoder-use report names it.
#include <QLocale>
#include <string>

std::string IvraVideoCurrentCountryName() {
    const QLocale locale;
    return QLocale::countryToString(locale.country()).toUtf8().toStdString();
}
