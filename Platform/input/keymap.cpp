#include "Platform/input/keymap.h"
#include "Platform/mutter/mutter.h"

#include <xcb/xcb.h>
// xcb/xkb.h names a field "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <bitset>
#include <cstdlib>
#include <mutex>

namespace Platform::input {
namespace {

// Key positions: virtual key -> evdev code of the key with that label on a US keyboard.
struct KeyPosition {
    uint16_t vk;
    uint16_t code;
};
constexpr KeyPosition kPositions[] = {
    {'A', 30}, {'B', 48}, {'C', 46}, {'D', 32}, {'E', 18}, {'F', 33}, {'G', 34}, {'H', 35}, {'I', 23},
    {'J', 36}, {'K', 37}, {'L', 38}, {'M', 50}, {'N', 49}, {'O', 24}, {'P', 25}, {'Q', 16}, {'R', 19},
    {'S', 31}, {'T', 20}, {'U', 22}, {'V', 47}, {'W', 17}, {'X', 45}, {'Y', 21}, {'Z', 44},
    {'1', 2}, {'2', 3}, {'3', 4}, {'4', 5}, {'5', 6}, {'6', 7}, {'7', 8}, {'8', 9}, {'9', 10}, {'0', 11},
    {0x08, 14}, {0x09, 15}, {0x0D, 28}, {0x10, 42}, {0x11, 29}, {0x12, 56}, {0x13, 119}, {0x14, 58},
    {0x1B, 1}, {0x20, 57}, {0x21, 104}, {0x22, 109}, {0x23, 107}, {0x24, 102}, {0x25, 105}, {0x26, 103},
    {0x27, 106}, {0x28, 108}, {0x2C, 99}, {0x2D, 110}, {0x2E, 111}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127},
    {0x60, 82}, {0x61, 79}, {0x62, 80}, {0x63, 81}, {0x64, 75}, {0x65, 76}, {0x66, 77}, {0x67, 71},
    {0x68, 72}, {0x69, 73}, {0x6A, 55}, {0x6B, 78}, {0x6C, 121}, {0x6D, 74}, {0x6E, 83}, {0x6F, 98},
    {0x70, 59}, {0x71, 60}, {0x72, 61}, {0x73, 62}, {0x74, 63}, {0x75, 64}, {0x76, 65}, {0x77, 66},
    {0x78, 67}, {0x79, 68}, {0x7A, 87}, {0x7B, 88}, {0x7C, 183}, {0x7D, 184}, {0x7E, 185}, {0x7F, 186},
    {0x80, 187}, {0x81, 188}, {0x82, 189}, {0x83, 190}, {0x84, 191}, {0x85, 192}, {0x86, 193}, {0x87, 194},
    {0x90, 69}, {0x91, 70}, {0xA0, 42}, {0xA1, 54}, {0xA2, 29}, {0xA3, 97}, {0xA4, 56}, {0xA5, 100},
    {0xA6, 158}, {0xA7, 159}, {0xA8, 173}, {0xA9, 128}, {0xAA, 217}, {0xAB, 156}, {0xAC, 172},
    {0xAD, 113}, {0xAE, 114}, {0xAF, 115}, {0xB0, 163}, {0xB1, 165}, {0xB2, 166}, {0xB3, 164},
    {0xB4, 155}, {0xB5, 226}, {0xB6, 148}, {0xB7, 140}, {0xBA, 39}, {0xBB, 13}, {0xBC, 51}, {0xBD, 12},
    {0xBE, 52}, {0xBF, 53}, {0xC0, 41}, {0xDB, 26}, {0xDC, 43}, {0xDD, 27}, {0xDE, 40}, {0xE2, 86},
};

struct Tables {
    std::array<uint16_t, 256> codeOfVk{};
    std::array<uint16_t, 256> vkOfCode{};
    Tables() {
        for (const KeyPosition& p : kPositions) {
            codeOfVk[p.vk] = p.code;
            if (p.code < 256 && vkOfCode[p.code] == 0) vkOfCode[p.code] = p.vk;  // the generic key first
        }
    }
};
const Tables& PositionTables() {
    static const Tables tables;
    return tables;
}

bool IsDeadKeySym(xkb_keysym_t sym) { return sym >= 0xfe50 && sym <= 0xfe8f; }

// UTF-8 to at most two UTF-16 units; what does not fit is left out.
void AppendUtf16(const char* utf8, std::u16string& out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
    while (*p && out.size() < 2) {
        char32_t c = 0;
        int extra = 0;
        if (*p < 0x80) c = *p, extra = 0;
        else if ((*p & 0xE0) == 0xC0) c = *p & 0x1F, extra = 1;
        else if ((*p & 0xF0) == 0xE0) c = *p & 0x0F, extra = 2;
        else if ((*p & 0xF8) == 0xF0) c = *p & 0x07, extra = 3;
        else return;
        ++p;
        for (int i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return;
            c = (c << 6) | (*p & 0x3F);
        }
        if (c >= 0x10000) {
            if (out.size() + 2 > 2) return;
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
}

std::string ComposeLocale(const std::string& locale) {
    if (!locale.empty()) return locale;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return "C.UTF-8";
}

// The X server's keymap (a connection of its own, following the server's keymap changes and reading its
// state), or a keymap by names with a state of its own.
class XKeymap final : public Keymap {
public:
    ~XKeymap() override {
        if (m_compose) xkb_compose_state_unref(m_compose);
        if (m_composeTable) xkb_compose_table_unref(m_composeTable);
        if (m_state) xkb_state_unref(m_state);
        if (m_keymap) xkb_keymap_unref(m_keymap);
        if (m_context) xkb_context_unref(m_context);
        if (m_conn) xcb_disconnect(m_conn);
    }

    bool OpenServer() {
        m_conn = xcb_connect(nullptr, nullptr);
        if (!m_conn || xcb_connection_has_error(m_conn)) return false;
        uint8_t baseError = 0;
        if (!xkb_x11_setup_xkb_extension(m_conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                         XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &m_baseEvent,
                                         &baseError)) {
            return false;
        }
        m_device = xkb_x11_get_core_keyboard_device_id(m_conn);
        if (m_device < 0) return false;
        m_context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (!m_context) return false;
        const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        const uint16_t parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                               XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                               XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                               XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
        xcb_xkb_select_events(m_conn, uint16_t(m_device), events, 0, events, parts, parts, nullptr);
        xcb_flush(m_conn);
        return Load();
    }

    bool OpenNames(const std::string& layout, const std::string& variant) {
        m_context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (!m_context) return false;
        xkb_rule_names names{};
        names.layout = layout.c_str();
        names.variant = variant.empty() ? nullptr : variant.c_str();
        m_keymap = xkb_keymap_new_from_names(m_context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!m_keymap) return false;
        m_state = xkb_state_new(m_keymap);
        LoadMasks();
        return m_state != nullptr;
    }

    void OpenCompose(const std::string& locale) {
        m_composeTable = xkb_compose_table_new_from_locale(m_context, ComposeLocale(locale).c_str(),
                                                           XKB_COMPOSE_COMPILE_NO_FLAGS);
        if (m_composeTable) m_compose = xkb_compose_state_new(m_composeTable, XKB_COMPOSE_STATE_NO_FLAGS);
    }

    int16_t VkKeyScan(char32_t c) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        Refresh();
        const xkb_keysym_t sym = xkb_utf32_to_keysym(uint32_t(c));
        if (sym == XKB_KEY_NoSymbol) return -1;
        const xkb_layout_index_t layout = CurrentLayout();
        int16_t best = -1;
        int bestLevel = 1 << 30;
        const xkb_keycode_t lo = xkb_keymap_min_keycode(m_keymap), hi = xkb_keymap_max_keycode(m_keymap);
        for (xkb_keycode_t kc = lo; kc <= hi && kc < 264; ++kc) {
            if (kc < 8) continue;
            const uint16_t vk = PositionTables().vkOfCode[kc - 8];
            if (vk == 0) continue;  // no position of ours (spare key codes among them)
            const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(m_keymap, kc, layout);
            for (xkb_level_index_t level = 0; level < levels && int(level) < bestLevel; ++level) {
                const xkb_keysym_t* syms = nullptr;
                const int n = xkb_keymap_key_get_syms_by_level(m_keymap, kc, layout, level, &syms);
                if (n != 1 || syms[0] != sym) continue;
                xkb_mod_mask_t masks[8];
                const size_t count = xkb_keymap_key_get_mods_for_level(m_keymap, kc, layout, level, masks, 8);
                if (count == 0) continue;
                // The simplest mask without Caps Lock types it.
                xkb_mod_mask_t chosen = masks[0];
                for (size_t i = 0; i < count; ++i) {
                    if (!(masks[i] & m_lockMask)) {
                        chosen = masks[i];
                        break;
                    }
                }
                uint8_t shift = 0;
                if (chosen & m_shiftMask) shift |= kShiftStateShift;
                if (chosen & m_ctrlMask) shift |= kShiftStateCtrl;
                if (chosen & m_altMask) shift |= kShiftStateAlt;
                if (chosen & m_levelThreeMask) shift |= kShiftStateCtrl | kShiftStateAlt;
                if (chosen & ~(m_shiftMask | m_ctrlMask | m_altMask | m_levelThreeMask | m_lockMask)) continue;
                best = int16_t(vk | (uint16_t(shift) << 8));
                bestLevel = int(level);
            }
        }
        return best;
    }

    int ToUnicode(uint16_t vk, bool shift, bool capsLock, char32_t& out) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        Refresh();
        out = 0;
        const uint16_t code = EvdevCodeOfVirtualKey(vk);
        if (code == 0) return 0;
        xkb_state* s = xkb_state_new(m_keymap);
        if (!s) return 0;
        xkb_state_update_mask(s, shift ? m_shiftMask : 0, 0, capsLock ? m_lockMask : 0, 0, 0, CurrentLayout());
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(s, code + 8);
        xkb_state_unref(s);
        if (IsDeadKeySym(sym)) return -1;
        const uint32_t u = xkb_keysym_to_utf32(sym);
        if (u == 0) return 0;
        out = char32_t(u);
        return 1;
    }

    bool CapsLockOn() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_conn) return xkb_state_mod_name_is_active(m_state, XKB_MOD_NAME_CAPS, XKB_STATE_MODS_LOCKED) > 0;
        xcb_xkb_get_state_reply_t* r =
            xcb_xkb_get_state_reply(m_conn, xcb_xkb_get_state(m_conn, uint16_t(m_device)), nullptr);
        if (!r) return false;
        const bool on = (r->lockedMods & XCB_MOD_MASK_LOCK) != 0;
        free(r);
        return on;
    }

    bool IsKeyDown(uint16_t vk) override {
        const uint16_t vks[3] = {vk, uint16_t(vk == 0x10 ? 0xA1 : vk == 0x11 ? 0xA3 : vk == 0x12 ? 0xA5 : 0), 0};
        std::lock_guard<std::mutex> lock(m_mutex);
        std::bitset<256> keys;
        if (m_conn) {
            xcb_query_keymap_reply_t* r = xcb_query_keymap_reply(m_conn, xcb_query_keymap(m_conn), nullptr);
            if (!r) return false;
            for (unsigned kc = 0; kc < 256; ++kc) keys[kc] = (r->keys[kc / 8] & (1u << (kc % 8))) != 0;
            free(r);
        } else {
            keys = m_keysDown;
        }
        for (uint16_t v : vks) {
            const uint16_t code = v ? EvdevCodeOfVirtualKey(v) : 0;
            if (code == 0 || code + 8 > 255) continue;
            if (keys[code + 8u]) return true;
        }
        return false;
    }

    int KeyText(uint32_t keycode, bool down, std::u16string& out) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        out.clear();
        if (m_conn) SyncServerState();
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(m_state, keycode);
        if (down && m_compose && xkb_compose_state_feed(m_compose, sym) == XKB_COMPOSE_FEED_ACCEPTED) {
            switch (xkb_compose_state_get_status(m_compose)) {
            case XKB_COMPOSE_COMPOSING: return -1;
            case XKB_COMPOSE_COMPOSED: {
                char buf[64];
                xkb_compose_state_get_utf8(m_compose, buf, sizeof buf);
                xkb_compose_state_reset(m_compose);
                AppendUtf16(buf, out);
                return int(out.size());
            }
            case XKB_COMPOSE_CANCELLED: xkb_compose_state_reset(m_compose); break;
            case XKB_COMPOSE_NOTHING: break;
            }
        }
        if (IsDeadKeySym(sym)) return -1;
        char buf[64];
        if (xkb_state_key_get_utf8(m_state, keycode, buf, sizeof buf) <= 0) return 0;
        AppendUtf16(buf, out);
        return int(out.size());
    }

    void UpdateKey(uint32_t keycode, bool down) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_conn) return;
        xkb_state_update_key(m_state, keycode, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        if (keycode < m_keysDown.size()) m_keysDown[keycode] = down;
    }

private:
    bool Load() {
        xkb_keymap* keymap = xkb_x11_keymap_new_from_device(m_context, m_conn, m_device, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!keymap) return m_keymap != nullptr;
        xkb_state* state = xkb_x11_state_new_from_device(keymap, m_conn, m_device);
        if (!state) {
            xkb_keymap_unref(keymap);
            return m_keymap != nullptr;
        }
        if (m_state) xkb_state_unref(m_state);
        if (m_keymap) xkb_keymap_unref(m_keymap);
        m_keymap = keymap;
        m_state = state;
        LoadMasks();
        return true;
    }

    void LoadMasks() {
        auto mask = [&](const char* name) -> xkb_mod_mask_t {
            const xkb_mod_index_t i = xkb_keymap_mod_get_index(m_keymap, name);
            return i == XKB_MOD_INVALID ? 0 : (xkb_mod_mask_t(1) << i);
        };
        m_shiftMask = mask(XKB_MOD_NAME_SHIFT);
        m_lockMask = mask(XKB_MOD_NAME_CAPS);
        m_ctrlMask = mask(XKB_MOD_NAME_CTRL);
        m_altMask = mask(XKB_MOD_NAME_ALT);
        m_levelThreeMask = mask("Mod5");
    }

    // Takes the server's keymap again when it changed since the last look.
    void Refresh() {
        if (!m_conn) return;
        bool changed = false;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(m_conn)) {
            if ((ev->response_type & 0x7f) == m_baseEvent) changed = true;
            free(ev);
        }
        if (changed) Load();
    }

    // The server's keymap when it changed, and its modifier, lock and group state now.
    void SyncServerState() {
        Refresh();
        xcb_xkb_get_state_reply_t* r =
            xcb_xkb_get_state_reply(m_conn, xcb_xkb_get_state(m_conn, uint16_t(m_device)), nullptr);
        if (!r) return;
        xkb_state_update_mask(m_state, r->baseMods, r->latchedMods, r->lockedMods, xkb_layout_index_t(r->baseGroup),
                              xkb_layout_index_t(r->latchedGroup), xkb_layout_index_t(r->lockedGroup));
        free(r);
    }

    xkb_layout_index_t CurrentLayout() {
        if (!m_conn) return xkb_state_serialize_layout(m_state, XKB_STATE_LAYOUT_EFFECTIVE);
        xcb_xkb_get_state_reply_t* r =
            xcb_xkb_get_state_reply(m_conn, xcb_xkb_get_state(m_conn, uint16_t(m_device)), nullptr);
        if (!r) return 0;
        const xkb_layout_index_t group = r->group;
        free(r);
        return group < xkb_keymap_num_layouts(m_keymap) ? group : 0;
    }

    std::mutex m_mutex;
    xcb_connection_t* m_conn = nullptr;  // null for a keymap by names
    uint8_t m_baseEvent = 0;
    int32_t m_device = -1;
    xkb_context* m_context = nullptr;
    xkb_keymap* m_keymap = nullptr;
    xkb_state* m_state = nullptr;
    xkb_compose_table* m_composeTable = nullptr;
    xkb_compose_state* m_compose = nullptr;
    std::bitset<256> m_keysDown;  // X key codes held down (a keymap by names)
    xkb_mod_mask_t m_shiftMask = 0, m_lockMask = 0, m_ctrlMask = 0, m_altMask = 0, m_levelThreeMask = 0;
};

}  // namespace

uint16_t EvdevCodeOfVirtualKey(uint16_t vk) { return vk < 256 ? PositionTables().codeOfVk[vk] : 0; }
uint16_t VirtualKeyOfEvdevCode(uint16_t code) { return code < 256 ? PositionTables().vkOfCode[code] : 0; }

namespace {
// A GNOME Wayland session's compositor types with the layout of the user's input source.
std::unique_ptr<Keymap> CompositorKeymap(const std::string& composeLocale, bool compose) {
    std::string layout, variant;
    Platform::mutter::KeyboardLayout(&layout, &variant);
    auto keymap = std::make_unique<XKeymap>();
    if (!keymap->OpenNames(layout, variant) && !keymap->OpenNames("us", "")) return nullptr;
    if (compose) keymap->OpenCompose(composeLocale);
    return keymap;
}
}  // namespace

std::unique_ptr<Keymap> OpenXKeymap() {
    if (Platform::mutter::AvailableNow()) return CompositorKeymap(std::string(), false);
    auto keymap = std::make_unique<XKeymap>();
    if (!keymap->OpenServer()) return nullptr;
    return keymap;
}

std::unique_ptr<Keymap> OpenXKeymap(const std::string& composeLocale) {
    if (Platform::mutter::AvailableNow()) return CompositorKeymap(composeLocale, true);
    auto keymap = std::make_unique<XKeymap>();
    if (!keymap->OpenServer()) return nullptr;
    keymap->OpenCompose(composeLocale);
    return keymap;
}

std::unique_ptr<Keymap> OpenNamedKeymap(const std::string& layout, const std::string& variant,
                                        const std::string& composeLocale) {
    auto keymap = std::make_unique<XKeymap>();
    if (!keymap->OpenNames(layout, variant)) return nullptr;
    keymap->OpenCompose(composeLocale);
    return keymap;
}

}  // namespace Platform::input
