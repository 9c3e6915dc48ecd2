// Textures shared by name between processes: a POSIX shared-memory object ("/ivra.tex.<name>", mode 0600,
// owned by the user given at creation) that holds a header, a keyed mutex and the pixel rows.
//
// The keyed mutex hands the texture from one side to the other: AcquireSync(key) waits until the texture
// is free and was last released with that key; ReleaseSync(key) gives it up and names the key that may
// take it next. At creation the texture is free for key 0. A holder that ends without releasing is
// detected, and the next AcquireSync takes the texture with kWaitAbandoned.
//
// Names are "Global\" (or "Local\") followed by letters and digits only; anything else is refused, so a
// name can never reach outside the shared-memory folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Platform::sharedtex {

constexpr int32_t kWaitObject0 = 0;
constexpr int32_t kWaitAbandoned = 0x80;
constexpr int32_t kWaitTimeout = 258;
constexpr int32_t kWaitFailed = -1;

constexpr int kErrorSuccess = 0;
constexpr int kErrorFileNotFound = 2;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorNotEnoughMemory = 8;
constexpr int kErrorInvalidParameter = 87;
constexpr int kErrorAlreadyExists = 183;
constexpr int kErrorBadFormat = 11;
constexpr int kErrorNotOwner = 288;

struct SharedTextureHeader;

class SharedTexture {
public:
    ~SharedTexture();
    SharedTexture(const SharedTexture&) = delete;
    SharedTexture& operator=(const SharedTexture&) = delete;

    // Creates a new texture; never opens one that exists (kErrorAlreadyExists). The object belongs to
    // ownerUid when the process may give it away (root), else to the process's user. The creator removes
    // the name again when it destroys its handle (or with Unlink).
    static std::unique_ptr<SharedTexture> Create(const std::string& name, uint32_t width, uint32_t height,
                                                 uint32_t format, uid_t ownerUid, int* error = nullptr);
    // Opens an existing texture for reading and writing.
    static std::unique_ptr<SharedTexture> Open(const std::string& name, int* error = nullptr);

    // The shared-memory object name for a texture name; empty when the name is not acceptable.
    static std::string ObjectName(const std::string& name);

    // kWaitObject0, kWaitAbandoned (taken from a holder that ended), kWaitTimeout, kWaitFailed.
    int32_t AcquireSync(uint64_t key, uint32_t timeoutMs);
    // False (kErrorNotOwner) when this process does not hold the texture.
    bool ReleaseSync(uint64_t key, int* error = nullptr);

    // When the texture was last released (CLOCK_MONOTONIC, ns): the age of the frame a reader takes.
    uint64_t LastReleaseNs() const;

    uint32_t Width() const { return m_width; }
    uint32_t Height() const { return m_height; }
    uint32_t Pitch() const { return m_pitch; }
    uint32_t Format() const { return m_format; }
    uint8_t* Bits() { return m_bits; }
    const std::string& Name() const { return m_name; }

    // Removes the name (the texture lives on while handles are open); the creator does it on destruction.
    void Unlink();

private:
    SharedTexture() = default;
    std::string m_name;
    std::string m_object;
    SharedTextureHeader* m_header = nullptr;
    size_t m_mappingSize = 0;
    uint8_t* m_bits = nullptr;
    uint32_t m_width = 0, m_height = 0, m_pitch = 0, m_format = 0;
    bool m_creator = false;
};

}  // namespace Platform::sharedtex
