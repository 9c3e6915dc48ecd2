// The account road's pieces that the program's end-to-end tests share: the browser's answer as the account
// service's pages hand it over, which page the main window shows (told from its picture), Return typed into
// it, and the processes that a run of the program left behind.
#pragma once

#include "Subsystems/utility/IvraPasswordHash.h"
#include "Subsystems/web/IvraWebManager.h"
#include "tests/peers/account_service/TestAccountService.h"
#include "tests/program_test_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <dirent.h>
#include <sys/types.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace signin_test {

inline std::string PercentEncoded(const std::string& text) {
    std::string out;
    char hex[4];
    for (const unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(char(c));
        } else {
            std::snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The value of a query item of a URL ("" when it has none).
inline std::string QueryValue(const std::string& url, const std::string& name) {
    const size_t query = url.find('?');
    if (query == std::string::npos) return {};
    std::stringstream items(url.substr(query + 1));
    std::string item;
    while (std::getline(items, item, '&')) {
        if (item.compare(0, name.size() + 1, name + "=") == 0) return item.substr(name.size() + 1);
    }
    return {};
}

// A picture of a window's content (0xRRGGBB per pixel).
struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

inline Picture Capture(Display* d, Window w) {
    Picture p;
    XWindowAttributes a;
    if (!w || !XGetWindowAttributes(d, w, &a)) return p;
    XImage* image = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!image) return p;
    p.width = a.width;
    p.height = a.height;
    p.pixels.resize(size_t(a.width) * size_t(a.height));
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) p.pixels[size_t(y) * size_t(a.width) + size_t(x)] = uint32_t(XGetPixel(image, x, y)) & 0xffffffu;
    XDestroyImage(image);
    return p;
}

// Which page the 940x610 window shows, told from its picture. Signed out: the page area holds one panel
// of its own colour in the middle (the sign-in buttons on it), with the page's background all around it.
// Signed in: no such panel, and the navigation pane on the left lists the pages (its entries darken it
// where the signed-out pane is blank: below its one entry, Sign In, and above Settings at its foot).
enum class Page { Unknown, SignIn, SignedIn };

inline Page PageShown(const Picture& p) {
    if (p.width != 940 || p.height != 610) return Page::Unknown;
    const uint32_t panel = p.at(380, 370), background = p.at(300, 370);
    bool panelWhole = panel != background;
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{800, 370}, {380, 245}, {800, 245}, {590, 370}})
        panelWhole = panelWhole && p.at(x, y) == panel;
    bool backgroundAround = true;
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{880, 370}, {590, 420}, {300, 245}, {880, 245}})
        backgroundAround = backgroundAround && p.at(x, y) == background;
    // The navigation pane's upper part, where the signed-in pane lists its pages.
    const uint32_t pane = p.at(5, 300);
    int marked = 0;
    for (int y = 80; y < 380; ++y)
        for (int x = 10; x < 220; x += 2) marked += p.at(x, y) != pane;
    if (panelWhole && backgroundAround && marked == 0) return Page::SignIn;
    if (!panelWhole && marked > 200) return Page::SignedIn;
    return Page::Unknown;
}

// The processes whose environment carries this entry (the program and anything it started).
inline std::vector<pid_t> ProcessesWithEnvironment(const std::string& entry) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = pid_t(std::atoi(e->d_name));
        if (pid <= 0 || pid == getpid()) continue;
        const std::string env = program_test::ReadFile("/proc/" + std::to_string(pid) + "/environ");
        size_t at = 0;
        while (at < env.size()) {
            const size_t end = env.find('\0', at);
            const std::string item = env.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (item == entry) {
                found.push_back(pid);
                break;
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    closedir(proc);
    return found;
}

// Return into a window, as from the keyboard (no window manager: the focus is set first).
inline void PressReturn(Display* d, Window w) {
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    const KeyCode key = XKeysymToKeycode(d, XK_Return);
    XTestFakeKeyEvent(d, key, True, 0);
    XTestFakeKeyEvent(d, key, False, 0);
    XSync(d, False);
}

// The browser's answer to the ivra: scheme once the user has signed in at the account service's pages
// (empty when that sign-in failed); token: the account token it carries.
inline std::string BrowserAnswer(IvraTestPeer::TestAccountService& service, const std::string& cert,
                                 const std::string& email, const std::string& password, const std::string& state,
                                 std::string* token) {
    IvraWebManager web(false, 10);
    const std::string base = service.BaseUrl();
    web.SetServicesBaseOverride(std::wstring(base.begin(), base.end()));
    web.SetTrustedCAFile(cert);
    web.SetAppVersion(L"3.0.9.1");
    web.SetServerEnvironment(0);
    web.SetThisDeviceName(L"browser");
    web.SetUserCredentials(std::wstring(email.begin(), email.end()), std::wstring(password.begin(), password.end()));
    if (web.SignIn() != IWR_OK) return {};
    *token = web.GetAuthToken();
    if (token->empty()) return {};
    return "ivra://auth/success?email=" + PercentEncoded(email) + "&token=" + *token + "&pubtoken=" +
           web.GetPublicToken() + "&emailVerified=true&skey=" + PercentEncoded(HashAccountPassword(password)) +
           "&state=" + state;
}

}  // namespace signin_test
