// ivra-test-account-service: the test account service as a process, for shell tests, benchmarks and the demo.
//   ivra-test-account-service --cert FILE --key FILE [--port N] [--account EMAIL HASH | --account-password EMAIL]
//                             [--devices JSON | --list-published]
// --account-password takes the account's password (not its hash) as the first line of standard input.
// --list-published lists to each signed-in PC the others, as they publish themselves on their web sockets.
// Prints "port=N" once it listens, then serves until standard input closes.
#include "Subsystems/utility/IvraPasswordHash.h"
#include "tests/peers/account_service/TestAccountService.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    std::string cert, key, email, hash, devices;
    bool plainPassword = false, listPublished = false;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cert" && i + 1 < argc) cert = argv[++i];
        else if (a == "--key" && i + 1 < argc) key = argv[++i];
        else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
        else if (a == "--account" && i + 2 < argc) {
            email = argv[++i];
            hash = argv[++i];
        } else if (a == "--account-password" && i + 1 < argc) {
            email = argv[++i];
            plainPassword = true;
        } else if (a == "--devices" && i + 1 < argc) devices = argv[++i];
        else if (a == "--list-published") listPublished = true;
        else {
            std::fprintf(stderr,
                         "usage: %s --cert FILE --key FILE [--port N] [--account EMAIL HASH | --account-password EMAIL]"
                         " [--devices JSON | --list-published]\n",
                         argv[0]);
            return 2;
        }
    }
    if (plainPassword) {
        // The password stays off the command line, where every user of the machine could read it.
        std::string password;
        if (!std::getline(std::cin, password) || password.empty()) {
            std::fprintf(stderr, "--account-password: no password on the first line of standard input\n");
            return 2;
        }
        hash = HashAccountPassword(password);
        if (hash.empty()) {
            std::fprintf(stderr, "the password could not be hashed\n");
            return 1;
        }
    }
    IvraTestPeer::TestAccountService service;
    service.SetAccount(email, hash);
    if (!devices.empty()) service.SetDevicesJson(devices);
    service.SetListPublished(listPublished);
    if (!service.Start(cert, key, uint16_t(port))) {
        std::fprintf(stderr, "cannot start the service\n");
        return 1;
    }
    std::printf("port=%u\n", service.Port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    service.Stop();
    return 0;
}
