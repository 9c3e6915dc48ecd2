// The debug text panel: a block of text in a white frame drawn straight onto the desktop, bottom left of
// the primary screen, by its own drawing thread (a round every 100 ms, a drawing every tenth round or when
// asked). Switched on and off by the diagnostic hot keys; one panel per process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class IvraDebugPanel {
public:
    static constexpr int kMinColumns = 60;
    static constexpr int kMinLines = 6;

    struct Layout {
        int lines = 0, columns = 0;
        int frameLeft = 0, frameTop = 0, frameRight = 0, frameBottom = 0;  // the white frame
        int textLeft = 0, textTop = 0, textRight = 0, textBottom = 0;      // where the text goes
    };
    // The frame for a text: at least 60 columns and 6 lines; a final line feed starts no line.
    static Layout LayoutFor(const std::string& text, int charWidth, int lineHeight, int screenHeight);
    // The panel font's height for a screen's DPI (96 when it reports 0).
    static int FontHeightForDpi(int dpi) { return (dpi == 0 ? 96 : dpi) * 12 / 72 + 1; }

    static IvraDebugPanel& instance();

    void switchOn();
    void switchOff();
    // At program exit: the thread ends and the desktop is drawn again.
    void shutdown();
    bool running() const;
    // Drawing rounds done since the start (for tests).
    int drawings() const { return m_drawings.load(); }

private:
    IvraDebugPanel() = default;
    ~IvraDebugPanel();
    void stopThread();
    void run();
    void draw();

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::thread m_thread;
    bool m_stop = false;
    bool m_redraw = false;
    std::string m_text;
    std::atomic<int> m_drawings{0};
};
