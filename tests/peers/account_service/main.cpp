// ivra-test-account-service: the test account service as a process, for shell tests and benchmarks.
//   ivra-test-account-service --cert FILE --key FILE [--port N] [--account EMAIL HASH] [--devices JSON]
// Prints "port=N" once it listens, then serves until standard input closes.
#include "tests/peers/account_service/TestAccountService.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    std::string cert, key, email, hash, devices;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cert" && i + 1 < argc) cert = argv[++i];
        else if (a == "--key" && i + 1 < argc) key = argv[++i];
        else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
        else if (a == "--account" && i + 2 < argc) {
            email = argv[++i];
            hash = argv[++i];
        } else if (a == "--devices" && i + 1 < argc) devices = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s --cert FILE --key FILE [--port N] [--account EMAIL HASH] [--devices JSON]\n", argv[0]);
            return 2;
        }
    }
    IvraTestPeer::TestAccountService service;
    service.SetAccount(email, hash);
    if (!devices.empty()) service.SetDevicesJson(devices);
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
