// ivra-pair-launch: two `ivra` programs on two X displays the caller runs, signed in to one account of the test
// account service, the viewer mirroring the host from its devices page by keyboard, as a user does it. The
// contender "ivra" of bench/compare_rds_glass_to_glass.sh (a benchmark program, not installed).
//
//   ivra-pair-launch --host-display :A --viewer-display :B --folder DIR [--seconds S]
//
// Prints, each line once it holds:
//   "host pid=N viewer pid=M"                        both programs started
//   "host window shown"                              the host's main window is up (a client the caller maps
//                                                    over the host's screen from now on stays on top)
//   "shown window=X,Y,W,H picture=X,Y,W,H"           the viewer window on display B and the host's picture
//                                                    in it (window coordinates), as ivra-rds-demo does
// then keeps both running until SIGTERM/SIGINT or S seconds (default 300), stops the viewer, then the host,
// and prints "host exit=N viewer exit=M". DIR holds both programs' folders and logs (host/tmp/ivra.log,
// viewer/tmp/ivra.log). The exit status is 0 when the viewer showed the host and both ended cleanly.
#include "Subsystems/utility/IvraPasswordHash.h"
#include "tests/program_e2e/ivra_pair_launch.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<bool> g_stop{false};

std::string Arg(int argc, char** argv, const char* name, const char* def = "") {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The host's picture in the viewer window: the bounding box of what is not the window's black ground
// (the picture keeps its aspect; bars of the ground beside or above it). Empty until a picture is shown.
struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};
Box PictureIn(const std::string& display, const ivra_pair::TopWindow& view) {
    Box box;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return box;
    XImage* im = XGetImage(d, DefaultRootWindow(d), view.x, view.y, unsigned(view.width), unsigned(view.height), AllPlanes,
                           ZPixmap);
    if (im) {
        int x0 = view.width, y0 = view.height, x1 = -1, y1 = -1;
        for (int y = 0; y < view.height; ++y)
            for (int x = 0; x < view.width; ++x) {
                const unsigned long p = XGetPixel(im, x, y);
                if (((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF) <= 3 * 24) continue;
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
        if (x1 >= x0 && y1 >= y0) box = {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
        XDestroyImage(im);
    }
    XCloseDisplay(d);
    return box;
}

int ScreenWidthHeight(const std::string& display, int* w, int* h) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return -1;
    *w = DisplayWidth(d, DefaultScreen(d));
    *h = DisplayHeight(d, DefaultScreen(d));
    XCloseDisplay(d);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string hostDisplay = Arg(argc, argv, "--host-display"), viewerDisplay = Arg(argc, argv, "--viewer-display");
    const std::string folder = Arg(argc, argv, "--folder");
    const double seconds = std::atof(Arg(argc, argv, "--seconds", "300").c_str());
    if (hostDisplay.empty() || viewerDisplay.empty() || folder.empty() || seconds <= 0) {
        std::fprintf(stderr, "usage: ivra-pair-launch --host-display :A --viewer-display :B --folder DIR [--seconds S]\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_stop = true; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    mkdir(folder.c_str(), 0700);
    int hostW = 0, hostH = 0;
    if (ScreenWidthHeight(hostDisplay, &hostW, &hostH) != 0) {
        std::fprintf(stderr, "ivra-pair-launch: cannot open %s\n", hostDisplay.c_str());
        return 1;
    }

    std::string cert, key;
    if (!IvraTestPeer::MakeSelfSignedCertificate(folder, &cert, &key)) {
        std::fprintf(stderr, "ivra-pair-launch: openssl is needed for the account service's certificate\n");
        return 1;
    }
    IvraTestPeer::TestAccountService service;
    service.SetAccount(ivra_pair::kEmail, HashAccountPassword(ivra_pair::kPassword));
    if (!service.Start(cert, key)) {
        std::fprintf(stderr, "ivra-pair-launch: the account service did not start\n");
        return 1;
    }
    int status = 1;
    {
        ivra_pair::Pc host("host", folder, hostDisplay), viewer("viewer", folder, viewerDisplay);
        for (ivra_pair::Pc* pc : {&host, &viewer}) pc->storeSignIn(service.BaseUrl(), cert, true);
        std::string error;
        bool ok = ivra_pair::StartBothAndList(service, host, viewer, nullptr, &error);
        if (ok) Say("host pid=" + std::to_string(host.pid()) + " viewer pid=" + std::to_string(viewer.pid()));
        if (ok && !(ok = ivra_pair::WaitUntil(
                        [&] { return ivra_pair::FindTopWindow(hostDisplay, "Ivra Display").id != 0; }, 30000)))
            error = "the host's main window is not shown";
        if (ok) Say("host window shown");
        if (ok && !(ok = viewer.logHas("The remote devices page lists 1 devices", 30000)))
            error = "the viewer's devices page does not list the host";
        ivra_pair::TopWindow view;
        if (ok) ok = (view = ivra_pair::MirrorFromTheDevicesPage(viewer, &error)).id != 0;
        // The picture's place once it stays put over a few reads and has the host's shape.
        Box box, last;
        int steady = 0;
        if (ok &&
            !(ok = ivra_pair::WaitUntil([&] {
                  view = ivra_pair::FindTopWindow(viewerDisplay, "Ivra View Window");
                  box = view.id ? PictureIn(viewerDisplay, view) : Box{};
                  const bool shaped =
                      box.w > 0 && box.h > 0 && std::abs(double(box.w) / box.h - double(hostW) / hostH) < 0.02;
                  steady = shaped && box.x == last.x && box.y == last.y && box.w == last.w && box.h == last.h ? steady + 1 : 0;
                  last = box;
                  return steady >= 3;
              }, 60000)))
            error = "the viewer window shows no picture of the host's shape";
        if (ok) {
            char text[200];
            std::snprintf(text, sizeof(text), "shown window=%d,%d,%d,%d picture=%d,%d,%d,%d", view.x, view.y, view.width,
                          view.height, box.x, box.y, box.w, box.h);
            Say(text);
        } else {
            std::fprintf(stderr, "ivra-pair-launch: %s (logs under %s)\n", error.c_str(), folder.c_str());
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
        while (ok && !g_stop && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int viewerExit = viewer.stop(), hostExit = host.stop();
        Say("host exit=" + std::to_string(hostExit) + " viewer exit=" + std::to_string(viewerExit));
        if (ok && hostExit == 0 && viewerExit == 0) status = 0;
    }
    service.Stop();
    return status;
}
