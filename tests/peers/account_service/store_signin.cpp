// ivra-test-store-signin: writes into the main settings store of the program (the one IVRA_ROOT selects)
// what a user who signed in before leaves there: the account service's address and CA file, the account's
// e-mail and its password sealed for this user, and further settings given as KEY=VALUE.
//   ivra-test-store-signin --base https://HOST:PORT --ca FILE --email EMAIL [--set KEY=VALUE]...
// The password is the first line of standard input (never an argument: every user can read those).
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    std::string base, ca, email;
    std::vector<std::pair<std::string, std::string>> extra;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool value = i + 1 < argc;
        if (a == "--base" && value) base = argv[++i];
        else if (a == "--ca" && value) ca = argv[++i];
        else if (a == "--email" && value) email = argv[++i];
        else if (a == "--set" && value && std::string(argv[i + 1]).find('=') != std::string::npos &&
                 std::string(argv[i + 1]).front() != '=') {
            const std::string kv = argv[++i];
            extra.emplace_back(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
        } else {
            std::fprintf(stderr, "usage: %s --base URL --ca FILE --email EMAIL [--set KEY=VALUE]... < password\n", argv[0]);
            return 2;
        }
    }
    std::string password;
    if (base.empty() || email.empty() || !std::getline(std::cin, password) || password.empty()) {
        std::fprintf(stderr, "%s: the service's address, the e-mail and a password on standard input are needed\n", argv[0]);
        return 2;
    }
    const std::string sealed = ProtectString(password);
    if (sealed.empty()) {
        std::fprintf(stderr, "%s: the password could not be sealed\n", argv[0]);
        return 1;
    }
    IvraSettingsStore settings;
    settings.setValue(IvraSettingsStore::MainStore, "ServicesBaseURL", QString::fromStdString(base));
    settings.setValue(IvraSettingsStore::MainStore, "ServicesCAFile", QString::fromStdString(ca));
    settings.setValue(IvraSettingsStore::MainStore, "IvraEmailForRDP", QString::fromStdString(email));
    settings.setValue(IvraSettingsStore::MainStore, "IvraPasswordForRDP", QString::fromStdString(sealed));
    for (const auto& [key, value] : extra)
        settings.setValue(IvraSettingsStore::MainStore, QString::fromStdString(key), QString::fromStdString(value));
    const std::wstring path = settings.iniFilePath();
    settings.close();
    std::printf("stored in %ls\n", path.c_str());
    return 0;
}
