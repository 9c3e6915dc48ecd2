#include "Subsystems/utility/Ivra_ProtectedData.h"

#include "Platform/protect/protect.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <QByteArray>

namespace {
const Ivra::Logger::UnitLog s_log{L"utils"};
}  // namespace

std::string ProtectString(const std::string& plain) {
    std::vector<uint8_t> sealed;
    if (!Platform::protect::Protect(std::vector<uint8_t>(plain.begin(), plain.end()), &sealed)) return {};
    const QByteArray blob(reinterpret_cast<const char*>(sealed.data()), int(sealed.size()));
    return blob.toBase64().toStdString();
}

bool UnprotectString(const std::string& protectedText, std::string& plain) {
    const QByteArray blob = QByteArray::fromBase64(QByteArray::fromStdString(protectedText));
    if (blob.isEmpty()) {
        s_log.Detailed(L"returning due to invalid length: %d", int(blob.size()));
        plain.clear();
        return false;
    }
    std::vector<uint8_t> out;
    if (!Platform::protect::Unprotect(std::vector<uint8_t>(blob.begin(), blob.end()), &out)) {
        plain.clear();
        s_log.Detailed(L"Error decrypting data. Return value = %d", 0);
        return false;
    }
    plain.assign(out.begin(), out.end());
    return true;
}
