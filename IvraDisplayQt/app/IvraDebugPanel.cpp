#include "IvraDisplayQt/app/IvraDebugPanel.h"

#include "Platform/windows/windows.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            lines.emplace_back();
        } else {
            lines.back() += c;
        }
    }
    return lines;
}
}  // namespace

IvraDebugPanel::Layout IvraDebugPanel::LayoutFor(const std::string& text, int charWidth, int lineHeight,
                                                 int screenHeight) {
    std::vector<std::string> lines = SplitLines(text);
    if (lines.size() > 1 && !text.empty() && text.back() == '\n') lines.pop_back();
    size_t longest = 0;
    for (const std::string& l : lines) longest = std::max(longest, l.size());
    Layout r;
    r.lines = std::max<int>(int(lines.size()), kMinLines);
    r.columns = std::max<int>(int(longest), kMinColumns);
    const int top = screenHeight - lineHeight * (r.lines + 3);
    const int bottom = screenHeight - lineHeight * 3;
    const int width = charWidth * r.columns;
    r.frameLeft = 18;
    r.frameTop = top - 2;
    r.frameRight = width + 22;
    r.frameBottom = bottom + 2;
    r.textLeft = 20;
    r.textTop = top;
    r.textRight = width + 20;
    r.textBottom = bottom;
    return r;
}

IvraDebugPanel& IvraDebugPanel::instance() {
    static IvraDebugPanel panel;
    return panel;
}

IvraDebugPanel::~IvraDebugPanel() { stopThread(); }

bool IvraDebugPanel::running() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_thread.joinable();
}

void IvraDebugPanel::switchOn() {
    s_log.Normal("Debug monitor panel on.");
    std::lock_guard<std::mutex> lock(m_lock);
    m_text.clear();
    if (m_thread.joinable()) return;  // one drawing thread at most
    m_stop = false;
    m_redraw = true;
    m_thread = std::thread([this] { run(); });
}

void IvraDebugPanel::switchOff() {
    s_log.Normal("Debug monitor panel off.");
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_text.empty()) m_redraw = true;
        m_text.clear();
    }
    stopThread();
    Platform::windows::InvalidateDesktop();
}

void IvraDebugPanel::shutdown() {
    bool wasRunning = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        wasRunning = m_thread.joinable();
    }
    stopThread();
    if (wasRunning) Platform::windows::InvalidateDesktop();
}

// The thread is joined, not only marked: a quick off and on again never runs two threads, and nothing is
// left that still uses the panel after the program's end.
void IvraDebugPanel::stopThread() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
        m_text.clear();
        t = std::move(m_thread);
    }
    m_wake.notify_all();
    if (t.joinable()) t.join();
}

void IvraDebugPanel::run() {
    int round = 0;
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop) {
        if (m_redraw || round % 10 == 0) {
            m_redraw = false;
            lock.unlock();
            draw();
            lock.lock();
        }
        ++round;
        m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_stop; });
    }
}

void IvraDebugPanel::draw() {
    Platform::windows::PanelMetrics m;
    if (!Platform::windows::DesktopPanelMetrics(&m)) return;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        text = m_text;
    }
    const Layout l = LayoutFor(text, m.charWidth, m.lineHeight, m.screenHeight);
    std::vector<std::string> lines = SplitLines(text);
    Platform::windows::DrawDesktopPanel(l.frameLeft, l.frameTop, l.frameRight, l.frameBottom, l.textLeft, l.textTop,
                                        lines);
    ++m_drawings;
}
