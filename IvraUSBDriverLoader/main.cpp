// ivra-driver-installer: see IvraUSBDriverLoader.h.
#include "IvraUSBDriverLoader/IvraUSBDriverLoader.h"

#include <iostream>

int main(int argc, char** argv) {
    return IvraUSBDriverLoader::DriverLoaderMain(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
