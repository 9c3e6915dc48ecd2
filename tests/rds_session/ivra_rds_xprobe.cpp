// ivra-rds-xprobe: the X side of the remote-desktop test and benchmark (a test program, not installed).
//
//   scene   --display D --seconds S [--counter FILE] [--full]
//                                                     a full-screen client: a still pattern, a moving square,
//                                                     the text typed into it ("text=..." per key); with
//                                                     --counter a frame counter at 60 frames/s whose shown
//                                                     times ("N MICROSECONDS") go to FILE; with --full every
//                                                     pixel changes every frame (a shade that steps and
//                                                     moving bars over the whole window) under the counter
//   grab    --display D --rect X,Y,W,H --out FILE     the screen area as a binary PPM
//   psnr    A.ppm B.ppm                               B scaled to A's size, "psnr=DB"
//   move    --display D X Y                           the pointer to X,Y (XTest)
//   type    --display D TEXT                          lower-case letters and digits typed (XTest)
//   pointer --display D                               "pointer=X,Y"
//   watch   --display D --rect X,Y,W,H --seconds S --out FILE [--host-display H]
//                                                     reads the counter in the area back; the first time each
//                                                     value is seen goes to FILE ("N MICROSECONDS"); with
//                                                     --host-display every read also reads the scene's own
//                                                     counter on H just before and just after, and FILE gets
//                                                     "N MICROSECONDS HOST" for each read where both host
//                                                     reads agree (HOST -1 where they did not)
// Times are CLOCK_MONOTONIC, shared by the processes of one machine.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBits = 16;
constexpr int kCell = 24;  // one counter bit: a cell of kCell x kCell pixels, at (kCell * (bit + 1), kCell)

int64_t NowUs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

std::string Arg(int argc, char** argv, const char* name, const char* def = "") {
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

bool Flag(int argc, char** argv, const char* name) {
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

Display* Open(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    if (!d) std::fprintf(stderr, "ivra-rds-xprobe: cannot open %s\n", name.c_str());
    return d;
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};
bool ParseRect(const std::string& s, Rect& r) {
    return std::sscanf(s.c_str(), "%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h) == 4 && r.w > 0 && r.h > 0;
}

struct Image {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
};

bool Grab(Display* d, const Rect& r, Image& out) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), r.x, r.y, unsigned(r.w), unsigned(r.h), AllPlanes, ZPixmap);
    if (!img) return false;
    out.w = r.w;
    out.h = r.h;
    out.rgb.resize(size_t(r.w) * r.h * 3);
    for (int y = 0; y < r.h; ++y)
        for (int x = 0; x < r.w; ++x) {
            const unsigned long p = XGetPixel(img, x, y);
            uint8_t* o = &out.rgb[(size_t(y) * r.w + x) * 3];
            o[0] = uint8_t(p >> 16), o[1] = uint8_t(p >> 8), o[2] = uint8_t(p);
        }
    XDestroyImage(img);
    return true;
}

bool ReadPpm(const char* path, Image& im) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    int maxv = 0;
    const bool ok = std::fscanf(f, "P6 %d %d %d", &im.w, &im.h, &maxv) == 3 && maxv == 255 && im.w > 0 && im.h > 0;
    if (ok) {
        std::fgetc(f);
        im.rgb.resize(size_t(im.w) * im.h * 3);
    }
    const bool read = ok && std::fread(im.rgb.data(), 1, im.rgb.size(), f) == im.rgb.size();
    std::fclose(f);
    return read;
}

// The counter cells of one frame: white for a one bit, black for a zero, a white marker cell before them.
void DrawCounter(Display* d, Window w, GC gc, unsigned value) {
    XSetForeground(d, gc, 0xFFFFFF);
    XFillRectangle(d, w, gc, 0, kCell, kCell, kCell);
    for (int b = 0; b < kBits; ++b) {
        XSetForeground(d, gc, (value >> b) & 1 ? 0xFFFFFF : 0x000000);
        XFillRectangle(d, w, gc, kCell * (b + 1), kCell, kCell, kCell);
    }
}

// The counter read from an image of the screen region it was drawn in, scaled to iw x ih from sw x sh.
bool ReadCounter(const Image& im, int sw, int sh, unsigned& value) {
    auto sample = [&](int cx, int cy) {
        const int x = int((cx + 0.5) * im.w / sw), y = int((cy + 0.5) * im.h / sh);
        if (x < 0 || y < 0 || x >= im.w || y >= im.h) return -1;
        const uint8_t* p = &im.rgb[(size_t(y) * im.w + x) * 3];
        const int l = (p[0] + p[1] + p[2]) / 3;
        return l > 200 ? 1 : l < 55 ? 0 : -1;
    };
    if (sample(kCell / 2, kCell + kCell / 2) != 1) return false;
    value = 0;
    for (int b = 0; b < kBits; ++b) {
        const int v = sample(kCell * (b + 1) + kCell / 2, kCell + kCell / 2);
        if (v < 0) return false;
        value |= unsigned(v) << b;
    }
    return true;
}

int Scene(int argc, char** argv) {
    Display* d = Open(Arg(argc, argv, "--display"));
    if (!d) return 1;
    const double seconds = std::atof(Arg(argc, argv, "--seconds", "10").c_str());
    const std::string counterPath = Arg(argc, argv, "--counter");
    FILE* counter = counterPath.empty() ? nullptr : std::fopen(counterPath.c_str(), "w");
    if (counter) setvbuf(counter, nullptr, _IOLBF, 0);  // read while it runs
    const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x202020;
    a.event_mask = KeyPressMask | ExposureMask;
    const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, unsigned(sw), unsigned(sh), 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XStoreName(d, w, "ivra-rds-scene");
    XMapRaised(d, w);
    XSync(d, False);
    GC gc = XCreateGC(d, w, 0, nullptr);
    // The still pattern: large blocks of colour with soft steps, easy on the encoder.
    auto pattern = [&] {
        const int cols = 8, rows = 6;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const unsigned red = unsigned(40 + 200 * c / (cols - 1)), green = unsigned(40 + 200 * r / (rows - 1)),
                                 blue = unsigned(220 - 25 * ((r + c) % 8));
                XSetForeground(d, gc, (red << 16) | (green << 8) | blue);
                XFillRectangle(d, w, gc, c * sw / cols, r * sh / rows, unsigned(sw / cols + 1), unsigned(sh / rows + 1));
            }
    };
    // The full-screen animation: the whole window repainted each frame, a shade that steps and bars that
    // move, as a playing video does to every pixel.
    auto animation = [&](unsigned n) {
        const unsigned shade = (n * 3) & 0x7F;
        XSetForeground(d, gc, (shade << 16) | ((0x7F - shade) << 8) | 0x40);
        XFillRectangle(d, w, gc, 0, 0, unsigned(sw), unsigned(sh));
        for (int bar = 0; bar < 8; ++bar) {
            XSetForeground(d, gc, 0xFFFFFFu - unsigned(bar) * 0x202020u);
            XFillRectangle(d, w, gc, int(n * 12 + unsigned(bar * sw / 8)) % sw, 0, unsigned(sw / 32), unsigned(sh));
        }
    };
    const bool full = Flag(argc, argv, "--full");
    if (!full) pattern();
    std::string text;
    const int64_t start = NowUs();
    const int fps = counter ? 60 : 30;
    const int box = sh / 8;
    unsigned frame = 0;
    int64_t next = start;
    bool focused = false;
    while (NowUs() - start < int64_t(seconds * 1e6)) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == Expose && e.xexpose.count == 0 && !full) pattern();
            if (e.type == KeyPress) {
                char buf[8] = {};
                KeySym ks;
                const int n = XLookupString(&e.xkey, buf, sizeof(buf) - 1, &ks, nullptr);
                if (n > 0 && buf[0] >= 0x20) {
                    text.append(buf, size_t(n));
                    std::printf("text=%s\n", text.c_str());
                    std::fflush(stdout);
                }
            }
        }
        if (!focused) {
            // The client takes the keyboard as soon as it is viewable.
            XWindowAttributes wa;
            if (XGetWindowAttributes(d, w, &wa) && wa.map_state == IsViewable) {
                XSetInputFocus(d, w, RevertToParent, CurrentTime);
                focused = true;
                std::printf("ready\n");
                std::fflush(stdout);
            }
        }
        if (full) {
            animation(frame);
        } else {
            // The moving square in the lower right, over the pattern.
            const int span = sw / 4;
            const int x = sw - span - box + int(frame * 4) % span, y = sh - 2 * box;
            XSetForeground(d, gc, 0x303030);
            XFillRectangle(d, w, gc, sw - span - box, y, unsigned(span + box), unsigned(box));
            XSetForeground(d, gc, 0xF0C020);
            XFillRectangle(d, w, gc, x, y, unsigned(box), unsigned(box));
        }
        if (counter) DrawCounter(d, w, gc, frame & 0xFFFF);
        XSync(d, False);
        if (counter) std::fprintf(counter, "%u %lld\n", frame & 0xFFFF, (long long)NowUs());
        ++frame;
        next += 1000000 / fps;
        const int64_t wait = next - NowUs();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
    }
    if (counter) std::fclose(counter);
    XCloseDisplay(d);
    return 0;
}

int GrabCmd(int argc, char** argv) {
    Rect r;
    Display* d = Open(Arg(argc, argv, "--display"));
    if (!d || !ParseRect(Arg(argc, argv, "--rect"), r)) return 2;
    Image im;
    if (!Grab(d, r, im)) return 1;
    FILE* f = std::fopen(Arg(argc, argv, "--out").c_str(), "wb");
    if (!f) return 1;
    std::fprintf(f, "P6 %d %d 255\n", im.w, im.h);
    std::fwrite(im.rgb.data(), 1, im.rgb.size(), f);
    std::fclose(f);
    XCloseDisplay(d);
    return 0;
}

int Psnr(int argc, char** argv) {
    Image a, b;
    if (argc < 4 || !ReadPpm(argv[2], a) || !ReadPpm(argv[3], b)) return 2;
    // b sampled at a's pixel centres (box average over the covered source pixels).
    double se = 0;
    for (int y = 0; y < a.h; ++y)
        for (int x = 0; x < a.w; ++x) {
            const int x0 = x * b.w / a.w, x1 = std::max(x0 + 1, (x + 1) * b.w / a.w);
            const int y0 = y * b.h / a.h, y1 = std::max(y0 + 1, (y + 1) * b.h / a.h);
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (int yy = y0; yy < y1; ++yy)
                    for (int xx = x0; xx < x1; ++xx) sum += b.rgb[(size_t(yy) * b.w + xx) * 3 + c];
                const double v = sum / ((x1 - x0) * (y1 - y0));
                const double e = v - a.rgb[(size_t(y) * a.w + x) * 3 + c];
                se += e * e;
            }
        }
    const double mse = se / (double(a.w) * a.h * 3);
    std::printf("psnr=%.2f\n", mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
    return 0;
}

int Move(int argc, char** argv) {
    Display* d = argc >= 6 ? Open(argv[3]) : nullptr;
    if (!d) return 2;
    XTestFakeMotionEvent(d, DefaultScreen(d), std::atoi(argv[4]), std::atoi(argv[5]), CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}

int Type(int argc, char** argv) {
    Display* d = argc >= 5 ? Open(argv[3]) : nullptr;
    if (!d) return 2;
    for (const char* p = argv[4]; *p; ++p) {
        const char s[2] = {*p, 0};
        const KeyCode k = XKeysymToKeycode(d, XStringToKeysym(s));
        if (!k) continue;
        XTestFakeKeyEvent(d, k, True, CurrentTime);
        XTestFakeKeyEvent(d, k, False, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a typist's pace, not a wait for state
    }
    XCloseDisplay(d);
    return 0;
}

int Pointer(int argc, char** argv) {
    Display* d = Open(Arg(argc, argv, "--display"));
    if (!d) return 2;
    Window root, child;
    int x, y, wx, wy;
    unsigned mask;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
    std::printf("pointer=%d,%d\n", x, y);
    XCloseDisplay(d);
    return 0;
}

int Watch(int argc, char** argv) {
    Rect r;
    Display* d = Open(Arg(argc, argv, "--display"));
    if (!d || !ParseRect(Arg(argc, argv, "--rect"), r)) return 2;
    const double seconds = std::atof(Arg(argc, argv, "--seconds", "10").c_str());
    // Only the counter's strip is read: the area's top left, scaled like the whole picture.
    const int sw = std::atoi(Arg(argc, argv, "--source-width", "1920").c_str());
    const int sh = std::atoi(Arg(argc, argv, "--source-height", "1080").c_str());
    if (sw <= 0 || sh <= 0) return 2;
    const int stripW = kCell * (kBits + 2), stripH = kCell * 2 + 2;
    Rect strip = r;
    strip.w = std::max(1, stripW * r.w / sw);
    strip.h = std::max(1, stripH * r.h / sh);
    // The scene's own counter, at the top left of the host's screen at full size.
    const std::string hostName = Arg(argc, argv, "--host-display");
    Display* host = hostName.empty() ? nullptr : Open(hostName);
    if (!hostName.empty() && !host) return 2;
    const Rect hostStrip{0, 0, stripW, stripH};
    FILE* out = std::fopen(Arg(argc, argv, "--out").c_str(), "w");
    if (!out) return 1;
    const int64_t start = NowUs();
    unsigned last = ~0u;
    Image im, before, after;
    auto hostValue = [&](Image& img) {
        unsigned h;
        return Grab(host, hostStrip, img) && ReadCounter(img, stripW, stripH, h) ? long(h) : -1L;
    };
    while (NowUs() - start < int64_t(seconds * 1e6)) {
        const long h0 = host ? hostValue(before) : -1;
        if (!Grab(d, strip, im)) break;
        const int64_t t = NowUs();
        const long h1 = host ? hostValue(after) : -1;
        unsigned v;
        if (ReadCounter(im, stripW, stripH, v)) {
            if (host)
                std::fprintf(out, "%u %lld %ld\n", v, (long long)t, h0 == h1 ? h0 : -1L);
            else if (v != last)
                std::fprintf(out, "%u %lld\n", v, (long long)t);
            last = v;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(host ? 1000 : 300));
    }
    std::fclose(out);
    if (host) XCloseDisplay(host);
    XCloseDisplay(d);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string c = argv[1];
    if (c == "scene") return Scene(argc, argv);
    if (c == "grab") return GrabCmd(argc, argv);
    if (c == "psnr") return Psnr(argc, argv);
    if (c == "move") return Move(argc, argv);
    if (c == "type") return Type(argc, argv);
    if (c == "pointer") return Pointer(argc, argv);
    if (c == "watch") return Watch(argc, argv);
    std::fprintf(stderr, "ivra-rds-xprobe: unknown command %s\n", c.c_str());
    return 2;
}
