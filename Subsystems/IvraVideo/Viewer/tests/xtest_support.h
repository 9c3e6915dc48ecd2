// Input injected into the X server with XTest, for the window tests (Xlib stays out of the Qt units).
#pragma once

#include <cstdint>
#include <vector>

namespace ivra_viewer_test {

class XTestInput {
public:
    XTestInput();
    ~XTestInput();
    bool ok() const { return m_display != nullptr; }
    void MoveTo(int globalX, int globalY);
    void Button(unsigned button, bool down);
    // Press and release the key of this keysym.
    void Type(uint32_t keysym);
    // Press or release the key of this keysym (held keys: modifiers).
    void Key(uint32_t keysym, bool down);
    void Sync();
    // The window's own pixels (0xAARRGGBB), whatever covers it on the screen: the window is redirected
    // off screen by the Composite extension on first use and is drawn again from then on.
    bool GrabWindow(unsigned long window, int& width, int& height, std::vector<uint32_t>& pixels);

private:
    void* m_display = nullptr;
};

constexpr uint32_t kKeysymA = 'a', kKeysymB = 'b', kKeysymC = 'c', kKeysymD = 'd', kKeysymLeft = 0xFF51,
                   kKeysymF9 = 0xFFC6, kKeysymF11 = 0xFFC8, kKeysymM = 'm', kKeysymReturn = 0xFF0D,
                   kKeysymEscape = 0xFF1B, kKeysymDown = 0xFF54, kKeysymShiftL = 0xFFE1, kKeysymControlL = 0xFFE3,
                   kKeysymAltL = 0xFFE9;

}  // namespace ivra_viewer_test
