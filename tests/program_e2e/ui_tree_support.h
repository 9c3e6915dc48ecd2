// The real program's window as its item tree: `ivra` started with IVRA_UI_TREE_FILE writes the tree of its
// windows to that file whenever the file is absent (Subsystems/IvraUI/IvraUiTreeReport.h). A test removes
// the file, waits for the new one and reads the items: type, object name, effective visibility, scene
// rectangle and the texts shown. Clicks go to an item's centre through XTest, as a user's would.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ui_tree {

struct Item {
    int depth = 0;
    std::string type;
    std::map<std::string, std::string> props;  // objectName, visible, x, y, w, h, text, name, ...
    int windowX = 0, windowY = 0;              // the window's place on the screen
    bool windowVisible = true;                 // the window is shown
    std::string prop(const std::string& key) const {
        auto it = props.find(key);
        return it == props.end() ? std::string() : it->second;
    }
    int number(const std::string& key) const { return std::atoi(prop(key).c_str()); }
    // Shown: the item and its window.
    bool visible() const { return windowVisible && prop("visible") == "1"; }
};

// One line: "  Type key=value key=\"quoted value\" ...".
inline Item ParseLine(const std::string& line) {
    Item item;
    size_t at = 0;
    while (at < line.size() && line[at] == ' ') ++at;
    item.depth = int(at / 2);
    const size_t typeEnd = line.find(' ', at);
    item.type = line.substr(at, typeEnd == std::string::npos ? std::string::npos : typeEnd - at);
    at = typeEnd;
    while (at != std::string::npos && at < line.size()) {
        while (at < line.size() && line[at] == ' ') ++at;
        const size_t eq = line.find('=', at);
        if (eq == std::string::npos) break;
        const std::string key = line.substr(at, eq - at);
        std::string value;
        at = eq + 1;
        if (at < line.size() && line[at] == '"') {
            for (++at; at < line.size() && line[at] != '"'; ++at) {
                if (line[at] == '\\' && at + 1 < line.size()) {
                    ++at;
                    value += line[at] == 'n' ? '\n' : line[at];
                } else {
                    value += line[at];
                }
            }
            ++at;
        } else {
            const size_t end = line.find(' ', at);
            value = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end;
        }
        item.props[key] = value;
    }
    return item;
}

class Tree {
public:
    std::vector<Item> items;
    std::string text;

    // Items (any window) that match.
    std::vector<const Item*> all(const std::function<bool(const Item&)>& match) const {
        std::vector<const Item*> out;
        for (const Item& i : items)
            if (match(i)) out.push_back(&i);
        return out;
    }
    const Item* named(const std::string& objectName, bool visibleOnly = true) const {
        for (const Item& i : items)
            if (i.prop("objectName") == objectName && (!visibleOnly || i.visible())) return &i;
        return nullptr;
    }
    // The items under the one at `index` (its subtree), in order.
    std::vector<const Item*> under(const Item* parent) const {
        std::vector<const Item*> out;
        size_t at = size_t(parent - items.data());
        for (size_t i = at + 1; i < items.size() && items[i].depth > parent->depth; ++i) out.push_back(&items[i]);
        return out;
    }
};

inline Tree Parse(const std::string& text) {
    Tree tree;
    tree.text = text;
    std::istringstream in(text);
    std::string line;
    int wx = 0, wy = 0;
    bool wv = true;
    while (std::getline(in, line)) {
        if (line.rfind("window ", 0) == 0) {
            const Item w = ParseLine(line);
            wx = w.number("x");
            wy = w.number("y");
            wv = w.prop("visible") == "1";
            continue;
        }
        Item item = ParseLine(line);
        item.windowX = wx;
        item.windowY = wy;
        item.windowVisible = wv;
        tree.items.push_back(std::move(item));
    }
    return tree;
}

// A fresh tree from the program (empty when none came within ms).
inline Tree Read(const std::string& path, int ms = 5000) {
    unlink(path.c_str());
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(path);
        if (in) {
            std::stringstream s;
            s << in.rdbuf();
            return Parse(s.str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Tree();
}

// Reads trees until `done` holds for one (that tree), or ms passed (the last tree read).
inline Tree WaitFor(const std::string& path, const std::function<bool(const Tree&)>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    Tree tree;
    do {
        tree = Read(path);
        if (done(tree)) return tree;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    return tree;
}

// A left click at the item's centre on the screen.
inline void Click(const std::string& display, const Item& item) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    const int x = item.windowX + item.number("x") + item.number("w") / 2;
    const int y = item.windowY + item.number("y") + item.number("h") / 2;
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

}  // namespace ui_tree
