#include "Platform/wdf/iddcx.h"

#include "Platform/display/display.h"
#include "Platform/gfx/gfx.h"
#include "Platform/mutter/mutter.h"
#include "Platform/mutter/pwstream.h"
#include "Platform/wdf/xdesktop.h"
#include "Platform/x11/x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <thread>
#include <unistd.h>

namespace Platform::wdf {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxPendingRects = 64;  // more become their bounding rectangle
constexpr int kPointerPollMs = 250;         // catches warps that send no motion event

Rect Bounding(const Rect& a, const Rect& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

}  // namespace

// ------------------------------------------------------------------------------------------------------------
// Device and adapter

NTSTATUS IddCxDevice::InitConfig(const IddCxClientConfig& config, std::shared_ptr<IddCxDevice>* out) {
    if (!out || !config.EvtIddCxParseMonitorDescription || !config.EvtIddCxMonitorQueryTargetModes ||
        !config.EvtIddCxMonitorAssignSwapChain || !config.EvtIddCxMonitorUnassignSwapChain)
        return STATUS_INVALID_PARAMETER;
    auto device = std::make_shared<IddCxDevice>();
    device->m_config = config;
    *out = std::move(device);
    return STATUS_SUCCESS;
}

NTSTATUS IddCxAdapter::InitAsync(const std::shared_ptr<IddCxDevice>& device, const AdapterCaps& caps,
                                 std::shared_ptr<IddCxAdapter>* out) {
    if (!device || !out || caps.Size != 88 || caps.MaxMonitorsSupported == 0) return STATUS_INVALID_PARAMETER;
    // The adapter the system renders on unless told otherwise: the first one of the machine.
    Platform::gfx::FactoryPtr factory;
    Platform::gfx::AdapterPtr first;
    if (Platform::gfx::Failed(Platform::gfx::CreateFactory(&factory)) ||
        Platform::gfx::Failed(factory->EnumAdapters1(0, &first)))
        return STATUS_DEVICE_NOT_READY;
    auto adapter = std::make_shared<IddCxAdapter>();
    adapter->m_device = device;
    adapter->m_caps = caps;
    adapter->m_luid = {first->Desc().AdapterLuid.LowPart, first->Desc().AdapterLuid.HighPart};
    adapter->m_render = adapter->m_luid;
    *out = adapter;
    if (device->Config().EvtIddCxAdapterInitFinished)
        device->Config().EvtIddCxAdapterInitFinished(adapter.get(), STATUS_SUCCESS);
    if (device->Config().EvtIddCxAdapterCommitModes) device->Config().EvtIddCxAdapterCommitModes(adapter.get());
    return STATUS_SUCCESS;
}

NTSTATUS IddCxAdapter::SetRenderAdapter(Luid luid) {
    m_render = luid;
    return STATUS_SUCCESS;
}

// ------------------------------------------------------------------------------------------------------------
// Monitor state: the area on the X screen and the thread that watches it

struct IddCxMonitor::State {
    std::string name;
    Rect area;
    uint32_t refreshHz = 60;
    bool arrived = false;

    std::mutex mutex;  // everything below
    // The current swap chain's pending change.
    IddCxSwapChain::Impl* swapChain = nullptr;
    bool pending = false;
    std::vector<Rect> dirty;  // relative to the area
    // The pointer and its image.
    bool hardwareCursor = false;
    std::shared_ptr<const Platform::sync::Event> cursorEvent;
    bool pointerInside = false;
    int32_t pointerX = 0, pointerY = 0;  // relative to the area
    bool cursorHidden = false;
    uint32_t shapeSerial = 0;
    uint32_t shapeWidth = 0, shapeHeight = 0;
    int32_t hotX = 0, hotY = 0;
    std::vector<uint32_t> shape;  // BGRA words, straight alpha

    std::thread thread;
    // Set once the watch thread listens for damage, so that no change is missed before the first frame.
    bool watching = false;
    std::condition_variable watchingChanged;
    int wakeFd = -1;
    std::atomic<bool> stop{false};
    const Platform::sync::Event* nextSurface = nullptr;  // of the current swap chain
    Clock::time_point lastSignal{};

    // In a GNOME Wayland session the monitor is the compositor's: a virtual monitor of a screen-cast
    // session (it lives as long as the session, so also only as long as this process), its pictures from
    // the session's stream into picture, under mutex.
    std::unique_ptr<Platform::mutter::Session> compositor;
    std::unique_ptr<Platform::mutter::PipeWireStream> stream;
    std::string connector;
    std::vector<uint8_t> picture;
    uint32_t picturePitch = 0;
    uint64_t pictureSerial = 0;  // counts the pictures taken

    void Run(Display* d);
    void RunStream();
    bool ArriveOnCompositor(int width, int height);
    void AddDirtyLocked(Rect r);
    void SignalLocked(int* timeout);
    void Wake() {
        const uint64_t one = 1;
        ssize_t ignored = write(wakeFd, &one, sizeof one);
        (void)ignored;
    }
};

void IddCxMonitor::State::AddDirtyLocked(Rect r) {
    const int32_t w = area.right - area.left, h = area.bottom - area.top;
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.right = std::min(r.right, w);
    r.bottom = std::min(r.bottom, h);
    if (r.right <= r.left || r.bottom <= r.top) return;
    if (dirty.size() >= kMaxPendingRects) {
        Rect all = r;
        for (const Rect& d : dirty) all = Bounding(all, d);
        dirty.assign(1, all);
    } else {
        dirty.push_back(r);
    }
    pending = true;
}

void IddCxMonitor::State::Run(Display* d) {
    const Window root = DefaultRootWindow(d);
    int damageEvent = 0, damageError = 0, fixesEvent = 0, fixesError = 0, xiOpcode = 0, xiEvent = 0, xiError = 0;
    const bool haveDamage = XDamageQueryExtension(d, &damageEvent, &damageError);
    const bool haveFixes = XFixesQueryExtension(d, &fixesEvent, &fixesError);
    Damage damage = haveDamage ? XDamageCreate(d, root, XDamageReportNonEmpty) : 0;
    if (haveFixes) XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
    if (XQueryExtension(d, "XInputExtension", &xiOpcode, &xiEvent, &xiError)) {
        unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask, XI_RawMotion);
        XIEventMask em{XIAllMasterDevices, sizeof mask, mask};
        XISelectEvents(d, root, &em, 1);
    }
    XserverRegion parts = haveFixes ? XFixesCreateRegion(d, nullptr, 0) : 0;
    XSync(d, False);
    {
        std::lock_guard<std::mutex> lock(mutex);
        watching = true;
    }
    watchingChanged.notify_all();
    bool shapeWanted = true;  // the first image is fetched at once
    auto lastPoll = Clock::now() - std::chrono::seconds(1);

    // A server that went away ends the watch: nothing is asked of a dead connection.
    while (!stop.load() && !Platform::x11::IsDead(d)) {
        bool motion = false;
        while (!Platform::x11::IsDead(d) && XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (haveDamage && ev.type == damageEvent + XDamageNotify) {
                XDamageSubtract(d, damage, None, parts);
                int count = 0;
                XRectangle* rects = XFixesFetchRegion(d, parts, &count);
                std::lock_guard<std::mutex> lock(mutex);
                for (int i = 0; i < count; ++i)
                    AddDirtyLocked({rects[i].x - area.left, rects[i].y - area.top, rects[i].x + rects[i].width - area.left,
                                    rects[i].y + rects[i].height - area.top});
                if (rects) XFree(rects);
            } else if (haveFixes && ev.type == fixesEvent + XFixesCursorNotify) {
                shapeWanted = true;
            } else if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode) {
                motion = true;
            }
        }
        if (Platform::x11::IsDead(d)) break;
        bool cursorChanged = false;
        if (shapeWanted && haveFixes) {
            shapeWanted = false;
            if (XFixesCursorImage* img = XFixesGetCursorImage(d)) {
                std::lock_guard<std::mutex> lock(mutex);
                shapeSerial = static_cast<uint32_t>(img->cursor_serial);
                shapeWidth = std::min<uint32_t>(img->width, 256);
                shapeHeight = std::min<uint32_t>(img->height, 256);
                hotX = img->xhot;
                hotY = img->yhot;
                shape.assign(static_cast<size_t>(shapeWidth) * shapeHeight, 0);
                for (uint32_t y = 0; y < shapeHeight; ++y)
                    for (uint32_t x = 0; x < shapeWidth; ++x) {
                        // XFixes gives premultiplied ARGB; the record carries straight alpha.
                        const uint32_t p = static_cast<uint32_t>(img->pixels[y * img->width + x]);
                        const uint32_t a = p >> 24;
                        uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
                        if (a && a < 255) {
                            r = std::min<uint32_t>(255, r * 255 / a);
                            g = std::min<uint32_t>(255, g * 255 / a);
                            b = std::min<uint32_t>(255, b * 255 / a);
                        }
                        shape[y * shapeWidth + x] = (a << 24) | (r << 16) | (g << 8) | b;
                    }
                cursorHidden = img->width == 0 || img->height == 0;
                cursorChanged = true;
                XFree(img);
            }
        }
        const auto now = Clock::now();
        if (motion || cursorChanged || now - lastPoll >= std::chrono::milliseconds(kPointerPollMs)) {
            lastPoll = now;
            Window r, c;
            int rx = 0, ry = 0, wx = 0, wy = 0;
            unsigned mask = 0;
            if (XQueryPointer(d, root, &r, &c, &rx, &ry, &wx, &wy, &mask)) {
                std::lock_guard<std::mutex> lock(mutex);
                const bool inside = rx >= area.left && rx < area.right && ry >= area.top && ry < area.bottom;
                const int32_t x = rx - area.left, y = ry - area.top;
                if (inside != pointerInside || (inside && (x != pointerX || y != pointerY))) {
                    if (!hardwareCursor && (inside || pointerInside)) {
                        // The pointer is drawn into the frames: where it was and where it is changed.
                        AddDirtyLocked({pointerX - hotX, pointerY - hotY, pointerX - hotX + static_cast<int32_t>(shapeWidth),
                                        pointerY - hotY + static_cast<int32_t>(shapeHeight)});
                        AddDirtyLocked({x - hotX, y - hotY, x - hotX + static_cast<int32_t>(shapeWidth),
                                        y - hotY + static_cast<int32_t>(shapeHeight)});
                    }
                    cursorChanged = cursorChanged || inside || pointerInside;
                    pointerInside = inside;
                    pointerX = x;
                    pointerY = y;
                }
            }
        }
        int timeout = kPointerPollMs;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (cursorChanged && hardwareCursor && cursorEvent) cursorEvent->Set();
            SignalLocked(&timeout);
        }
        if (Platform::x11::IsDead(d)) break;
        if (XPending(d) > 0) continue;
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        if (fds[1].revents) {
            uint64_t value;
            ssize_t ignored = read(wakeFd, &value, sizeof value);
            (void)ignored;
        }
    }
    if (Platform::x11::IsDead(d)) return;
    if (parts) XFixesDestroyRegion(d, parts);
    if (damage) XDamageDestroy(d, damage);
}

// Tells the swap chain of a pending change, at most at the monitor's refresh rate; timeout becomes the wait
// until the next signal may go.
void IddCxMonitor::State::SignalLocked(int* timeout) {
    if (!pending || !nextSurface) return;
    const auto interval = std::chrono::microseconds(1000000 / std::max<uint32_t>(1, refreshHz));
    const auto since = Clock::now() - lastSignal;
    if (since >= interval) {
        nextSurface->Set();
        lastSignal = Clock::now();
    } else {
        *timeout = std::min<int>(
            *timeout, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(interval - since).count() + 1));
    }
}

// The compositor's virtual monitor: a screen-cast session records a new monitor whose size the stream's
// reader asks for; once the compositor lists it, it is put to the right of the others.
bool IddCxMonitor::State::ArriveOnCompositor(int width, int height) {
    std::vector<Platform::mutter::Monitor> before, after;
    if (!Platform::mutter::ListMonitors(&before)) return false;
    std::string error;
    compositor = Platform::mutter::Session::Create(false, &error);
    if (!compositor) {
        std::fprintf(stderr, "ivra: no virtual monitor of the compositor: %s\n", error.c_str());
        return false;
    }
    const int index = compositor->RecordVirtual(Platform::mutter::kCursorMetadata);
    if (index < 0 || !compositor->Start()) {
        std::fprintf(stderr, "ivra: the compositor makes no virtual monitor: %s\n", compositor->LastError().c_str());
        compositor.reset();
        return false;
    }
    stream = Platform::mutter::PipeWireStream::Open(compositor->NodeId(index), static_cast<uint32_t>(width),
                                                    static_cast<uint32_t>(height), &error);
    const Platform::mutter::Monitor* added = nullptr;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (stream && !added && Clock::now() < until && !stream->Lost()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!Platform::mutter::ListMonitors(&after)) break;
        for (const auto& m : after) {
            bool known = false;
            for (const auto& b : before) known = known || b.connector == m.connector;
            if (!known) added = &m;
        }
    }
    if (!added) {
        std::fprintf(stderr, "ivra: the compositor's virtual monitor did not appear%s%s\n", error.empty() ? "" : ": ",
                     error.c_str());
        stream.reset();
        compositor.reset();
        return false;
    }
    connector = added->connector;
    int right = 0;
    for (const auto& b : before) right = std::max(right, b.x + b.width);
    if (added->x != right || added->y != 0) Platform::mutter::PlaceMonitor(connector, right, 0);
    area = {right, 0, right + width, height};
    picturePitch = static_cast<uint32_t>(width) * 4;
    picture.assign(static_cast<size_t>(picturePitch) * static_cast<size_t>(height), 0);
    return true;
}

// The watch of a compositor's monitor: each new picture of its stream is taken into picture, with what
// changed in it, and the pointer from the stream's metadata.
void IddCxMonitor::State::RunStream() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        watching = true;
    }
    watchingChanged.notify_all();
    Platform::mutter::PointerState pointer;
    int timeout = kPointerPollMs;
    while (!stop.load()) {
        const auto w = stream->WaitForChange(static_cast<uint32_t>(std::max(1, std::min(timeout, 100))));
        timeout = kPointerPollMs;
        if (w == Platform::mutter::PipeWireStream::Wait::Lost) break;
        std::lock_guard<std::mutex> lock(mutex);
        if (w == Platform::mutter::PipeWireStream::Wait::Changed) {
            std::vector<Platform::mutter::Area> changed;
            bool resized = false;
            const int32_t wd = area.right - area.left, ht = area.bottom - area.top;
            if (stream->TakePicture(picture.data(), picturePitch, static_cast<uint32_t>(wd), static_cast<uint32_t>(ht),
                                    &changed, &resized)) {
                ++pictureSerial;
                for (const auto& a : changed) AddDirtyLocked({a.x, a.y, a.x + a.width, a.y + a.height});
            }
            const uint64_t known = pointer.shapeSerial;
            if (stream->TakePointer(&pointer, known)) {
                if (pointer.shapeSerial != known) {
                    // Premultiplied BGRA bytes to straight-alpha words.
                    shapeWidth = pointer.width;
                    shapeHeight = pointer.height;
                    shape.assign(static_cast<size_t>(shapeWidth) * shapeHeight, 0);
                    for (size_t i = 0; i < shape.size(); ++i) {
                        const uint8_t* p = pointer.bgra.data() + i * 4;
                        const uint32_t a = p[3];
                        uint32_t c[3] = {p[0], p[1], p[2]};
                        if (a && a < 255)
                            for (uint32_t& v : c) v = std::min<uint32_t>(255, v * 255 / a);
                        shape[i] = (a << 24) | (c[2] << 16) | (c[1] << 8) | c[0];
                    }
                    ++shapeSerial;
                    cursorHidden = shape.empty();
                }
                hotX = pointer.hotX;
                hotY = pointer.hotY;
                const bool inside = pointer.visible && pointer.x >= 0 && pointer.y >= 0 && pointer.x < wd && pointer.y < ht;
                if (!hardwareCursor && (inside || pointerInside)) {
                    // The pointer is drawn into the frames: where it was and where it is changed.
                    AddDirtyLocked({pointerX - hotX, pointerY - hotY, pointerX - hotX + static_cast<int32_t>(shapeWidth),
                                    pointerY - hotY + static_cast<int32_t>(shapeHeight)});
                    AddDirtyLocked({pointer.x - hotX, pointer.y - hotY, pointer.x - hotX + static_cast<int32_t>(shapeWidth),
                                    pointer.y - hotY + static_cast<int32_t>(shapeHeight)});
                }
                pointerInside = inside;
                pointerX = pointer.x;
                pointerY = pointer.y;
                if (hardwareCursor && cursorEvent) cursorEvent->Set();
            }
        }
        SignalLocked(&timeout);
    }
}

// ------------------------------------------------------------------------------------------------------------
// Swap chain

struct IddCxSwapChain::Impl {
    std::shared_ptr<IddCxMonitor::State> state;
    Platform::sync::Event nextSurface{false, false};
    std::atomic<bool> abandoned{false};
    bool deviceSet = false;
    bool first = true;
    uint64_t frameNumber = 0;
    Display* display = nullptr;  // the capture connection, used by the frame thread only
    XShmSegmentInfo shm{};
    XImage* image = nullptr;
    Surface surface;
    std::vector<Rect> dirty;  // of the acquired buffer
    bool acquired = false;
    std::vector<uint8_t> copy;  // a compositor's monitor: the pictures' copy that the surface shows
    uint8_t* bits = nullptr;    // what the surface shows

    bool OpenCapture();
    void CloseCapture();
    void DrawPointer();
};

bool IddCxSwapChain::Impl::OpenCapture() {
    display = Platform::x11::OpenDisplay();
    if (!display || !XShmQueryExtension(display)) return false;
    const int screen = DefaultScreen(display);
    const int w = state->area.right - state->area.left, h = state->area.bottom - state->area.top;
    image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, nullptr,
                            &shm, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!image || image->bits_per_pixel != 32) return false;
    const size_t bytes = static_cast<size_t>(image->bytes_per_line) * image->height;
    shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm.shmid < 0) return false;
    shm.shmaddr = image->data = Platform::x11::AttachSharedMemory(shm.shmid, bytes);
    if (!shm.shmaddr) {
        shmctl(shm.shmid, IPC_RMID, nullptr);
        shm.shmaddr = image->data = nullptr;
        return false;
    }
    shm.readOnly = False;
    const bool attached = XShmAttach(display, &shm);
    XSync(display, False);
    // Marked for removal at once: the segment goes with the last process that maps it, even after a crash.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!attached) return false;
    surface.width = static_cast<uint32_t>(w);
    surface.height = static_cast<uint32_t>(h);
    surface.pitch = static_cast<uint32_t>(image->bytes_per_line);
    surface.format = 87;
    surface.bits = bits = reinterpret_cast<uint8_t*>(image->data);
    return true;
}

void IddCxSwapChain::Impl::CloseCapture() {
    if (display && shm.shmaddr && !Platform::x11::IsDead(display)) XShmDetach(display, &shm);
    if (image) {
        image->data = nullptr;
        XDestroyImage(image);
        image = nullptr;
    }
    if (shm.shmaddr) shmdt(shm.shmaddr);
    shm.shmaddr = nullptr;
    if (display) Platform::x11::CloseDisplay(display);
    display = nullptr;
}

// Draws the pointer into the captured area (the monitor has no hardware cursor).
void IddCxSwapChain::Impl::DrawPointer() {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->hardwareCursor || !state->pointerInside || state->cursorHidden || state->shape.empty()) return;
    const int32_t ox = state->pointerX - state->hotX, oy = state->pointerY - state->hotY;
    for (uint32_t y = 0; y < state->shapeHeight; ++y) {
        const int32_t py = oy + static_cast<int32_t>(y);
        if (py < 0 || py >= static_cast<int32_t>(surface.height)) continue;
        for (uint32_t x = 0; x < state->shapeWidth; ++x) {
            const int32_t px = ox + static_cast<int32_t>(x);
            if (px < 0 || px >= static_cast<int32_t>(surface.width)) continue;
            const uint32_t s = state->shape[y * state->shapeWidth + x];
            const uint32_t a = s >> 24;
            if (!a) continue;
            uint8_t* p = bits + static_cast<size_t>(py) * surface.pitch + static_cast<size_t>(px) * 4;
            for (int c = 0; c < 3; ++c) {
                const uint32_t sc = (s >> (8 * c)) & 0xFF;
                p[c] = static_cast<uint8_t>((sc * a + p[c] * (255 - a)) / 255);
            }
        }
    }
}

IddCxSwapChain::~IddCxSwapChain() {
    if (!m_impl) return;
    Delete();
    m_impl->CloseCapture();
}

HRESULT IddCxSwapChain::SetDevice(const RenderDeviceBinding* device) {
    if (!device) return E_INVALIDARG;
    if (m_impl->abandoned.load()) return E_ABANDONED;
    m_impl->deviceSet = true;
    return S_OK;
}

HRESULT IddCxSwapChain::ReleaseAndAcquireBuffer(AcquiredBuffer* out) {
    Impl& s = *m_impl;
    if (!out) return E_INVALIDARG;
    if (!s.deviceSet) return E_FAIL;
    if (s.abandoned.load()) return E_ABANDONED;
    s.acquired = false;
    {
        std::lock_guard<std::mutex> lock(s.state->mutex);
        if (!s.first && !s.state->pending) return E_PENDING;
        // A compositor's monitor has nothing to show before its first picture.
        if (s.state->stream && s.state->pictureSerial == 0) return E_PENDING;
        s.dirty.swap(s.state->dirty);
        s.state->dirty.clear();
        s.state->pending = false;
    }
    if (s.state->stream) {
        // The compositor's monitor: the changed rows of its newest picture.
        std::lock_guard<std::mutex> lock(s.state->mutex);
        if (s.state->stream->Lost()) {
            s.abandoned.store(true);
            return E_ABANDONED;
        }
        const uint32_t pitch = s.state->picturePitch;
        if (s.copy.size() != s.state->picture.size()) {
            s.copy = s.state->picture;
            s.surface.width = static_cast<uint32_t>(s.state->area.right - s.state->area.left);
            s.surface.height = static_cast<uint32_t>(s.state->area.bottom - s.state->area.top);
            s.surface.pitch = pitch;
            s.surface.format = 87;
            s.surface.bits = s.bits = s.copy.data();
            s.first = true;
        }
        for (const Rect& r : s.first ? std::vector<Rect>{Rect{0, 0, int32_t(s.surface.width), int32_t(s.surface.height)}}
                                     : s.dirty)
            for (int32_t y = r.top; y < r.bottom; ++y)
                std::memcpy(s.copy.data() + static_cast<size_t>(y) * pitch + static_cast<size_t>(r.left) * 4,
                            s.state->picture.data() + static_cast<size_t>(y) * pitch + static_cast<size_t>(r.left) * 4,
                            static_cast<size_t>(r.right - r.left) * 4);
    } else if (!s.display && !s.OpenCapture()) {
        s.abandoned.store(true);
        return E_ABANDONED;
    } else if (Platform::x11::IsDead(s.display) ||
        !XShmGetImage(s.display, DefaultRootWindow(s.display), s.image, s.state->area.left, s.state->area.top,
                      AllPlanes)) {
        // The area is no longer on the screen.
        s.abandoned.store(true);
        return E_ABANDONED;
    }
    s.DrawPointer();
    if (s.first) {
        s.first = false;
        s.dirty.assign(1, Rect{0, 0, static_cast<int32_t>(s.surface.width), static_cast<int32_t>(s.surface.height)});
    }
    s.acquired = true;
    out->surface = &s.surface;
    out->DirtyRectCount = static_cast<uint32_t>(s.dirty.size());
    out->MoveRegionCount = 0;
    out->PresentationFrameNumber = ++s.frameNumber;
    return S_OK;
}

HRESULT IddCxSwapChain::GetDirtyRects(uint32_t capacity, Rect* rects, uint32_t* count) {
    if (!count || (capacity && !rects)) return E_INVALIDARG;
    if (!m_impl->acquired) return E_FAIL;
    const uint32_t n = std::min<uint32_t>(capacity, static_cast<uint32_t>(m_impl->dirty.size()));
    std::copy_n(m_impl->dirty.begin(), n, rects);
    *count = n;
    return S_OK;
}

HRESULT IddCxSwapChain::GetMoveRegions(uint32_t, MoveRegion*, uint32_t* count) {
    if (!count) return E_INVALIDARG;
    if (!m_impl->acquired) return E_FAIL;
    *count = 0;  // the X server reports no moves
    return S_OK;
}

HRESULT IddCxSwapChain::FinishedProcessingFrame() {
    if (m_impl->abandoned.load()) return E_ABANDONED;
    return S_OK;
}

void IddCxSwapChain::Delete() {
    Impl& s = *m_impl;
    s.abandoned.store(true);
    s.nextSurface.Set();
    std::lock_guard<std::mutex> lock(s.state->mutex);
    if (s.state->swapChain == &s) {
        s.state->swapChain = nullptr;
        s.state->nextSurface = nullptr;
    }
}

bool IddCxSwapChain::Abandoned() const { return m_impl->abandoned.load(); }

// ------------------------------------------------------------------------------------------------------------
// Monitor

NTSTATUS IddCxMonitor::Create(const std::shared_ptr<IddCxAdapter>& adapter, const MonitorInfo& info,
                              IddCxMonitorPtr* out) {
    if (!adapter || !out || info.Size != 56 || info.MonitorDescription.Type != 1 ||
        info.MonitorDescription.DataSize < 128 || !info.MonitorDescription.pData)
        return STATUS_INVALID_PARAMETER;
    IddCxMonitorPtr monitor(new IddCxMonitor);
    monitor->m_adapter = adapter;
    monitor->m_info = info;
    monitor->m_edid.assign(info.MonitorDescription.pData, info.MonitorDescription.pData + info.MonitorDescription.DataSize);
    monitor->m_info.MonitorDescription.pData = monitor->m_edid.data();
    monitor->m_state = std::make_shared<State>();
    monitor->m_state->name = "IVRA-" + std::to_string(info.ConnectorIndex);
    *out = std::move(monitor);
    return STATUS_SUCCESS;
}

IddCxMonitor::~IddCxMonitor() { Departure(); }

Rect IddCxMonitor::Area() const { return m_state->area; }
std::string IddCxMonitor::XMonitorName() const { return m_state->name; }
bool IddCxMonitor::HasArrived() const { return m_state->arrived; }

NTSTATUS IddCxMonitor::Arrival(Luid* osAdapterLuid) {
    State& st = *m_state;
    if (st.arrived) return STATUS_INVALID_PARAMETER;
    const IddCxClientConfig& config = m_adapter->Device()->Config();
    // The monitor's modes, as the system asks for them: the count, then the modes; the preferred one is used.
    uint32_t count = 0, preferred = 0;
    NTSTATUS status = config.EvtIddCxParseMonitorDescription(m_info, 0, nullptr, &count, &preferred);
    if (status != STATUS_SUCCESS || count == 0 || count > 64) return status ? status : STATUS_GRAPHICS_NO_DISPLAY_MODE;
    std::vector<MonitorMode> modes(count);
    status = config.EvtIddCxParseMonitorDescription(m_info, count, modes.data(), &count, &preferred);
    if (status != STATUS_SUCCESS || preferred >= count) return status ? status : STATUS_GRAPHICS_NO_DISPLAY_MODE;
    const VideoSignalInfo& mode = modes[preferred].MonitorVideoSignalInfo;
    std::vector<TargetMode> targets(count);
    uint32_t targetCount = 0;
    status = config.EvtIddCxMonitorQueryTargetModes(this, count, targets.data(), &targetCount);
    if (status != STATUS_SUCCESS) return status;
    const int width = static_cast<int>(mode.activeWidth), height = static_cast<int>(mode.activeHeight);
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return STATUS_GRAPHICS_NO_DISPLAY_MODE;
    st.refreshHz = mode.vSyncFreq.Denominator ? mode.vSyncFreq.Numerator / mode.vSyncFreq.Denominator : 60;
    if (st.refreshHz == 0 || st.refreshHz > 240) st.refreshHz = 60;

    // Physical size from the EDID's preferred timing (bytes 66..68), so the monitor reports a sane DPI.
    int mmW = ((m_edid[68] & 0xF0) << 4) | m_edid[66], mmH = ((m_edid[68] & 0x0F) << 8) | m_edid[67];
    if (mmW <= 0 || mmH <= 0) {
        mmW = width * 254 / 960;
        mmH = height * 254 / 960;
    }
    // In a GNOME Wayland session the compositor makes the monitor; elsewhere it is an area of the X screen.
    const bool onCompositor = Platform::mutter::AvailableNow();
    Display* watch = nullptr;
    if (onCompositor) {
        if (!st.ArriveOnCompositor(width, height)) return STATUS_GRAPHICS_NO_DISPLAY_MODE;
    } else {
        watch = Platform::x11::OpenDisplay();
        if (!watch) return STATUS_DEVICE_NOT_READY;
        xdesktop::Area placed;
        if (!xdesktop::AddMonitor(st.name, width, height, mmW, mmH, &placed)) {
            Platform::x11::CloseDisplay(watch);
            return STATUS_GRAPHICS_NO_DISPLAY_MODE;
        }
        st.area = {placed.x, placed.y, placed.x + placed.width, placed.y + placed.height};
    }
    st.arrived = true;
    Platform::display::VirtualTarget target;
    target.monitorName = onCompositor ? st.connector : st.name;
    target.connectorInstance = m_info.ConnectorIndex;
    target.refreshHz = st.refreshHz;
    Platform::display::SetVirtualTarget(target);

    st.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    st.stop.store(false);
    if (onCompositor) {
        st.thread = std::thread([state = m_state] { state->RunStream(); });
    } else {
        st.thread = std::thread([state = m_state, watch] {
            state->Run(watch);
            Platform::x11::CloseDisplay(watch);
        });
    }
    {
        // The first frame is taken only once changes are reported, or one made in between would be lost.
        std::unique_lock<std::mutex> lock(st.mutex);
        st.watchingChanged.wait_for(lock, std::chrono::seconds(5), [&st] { return st.watching; });
    }
    if (osAdapterLuid) *osAdapterLuid = m_adapter->AdapterLuid();

    // The system assigns the monitor its first swap chain.
    std::shared_ptr<IddCxSwapChain> swapChain(new IddCxSwapChain);
    swapChain->m_impl = std::make_unique<IddCxSwapChain::Impl>();
    swapChain->m_impl->state = m_state;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.swapChain = swapChain->m_impl.get();
        st.nextSurface = &swapChain->m_impl->nextSurface;
        st.pending = true;
    }
    const Platform::sync::Event* event = &swapChain->m_impl->nextSurface;
    config.EvtIddCxMonitorAssignSwapChain(this, std::move(swapChain), event, m_adapter->RenderLuid());
    st.Wake();
    return STATUS_SUCCESS;
}

void IddCxMonitor::Departure() {
    if (!m_state) return;
    State& st = *m_state;
    if (!st.arrived) return;
    st.arrived = false;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.swapChain) {
            st.swapChain->abandoned.store(true);
            st.swapChain->nextSurface.Set();
            st.swapChain = nullptr;
        }
        st.nextSurface = nullptr;
        st.cursorEvent.reset();
    }
    st.stop.store(true);
    st.Wake();
    if (st.thread.joinable()) st.thread.join();
    close(st.wakeFd);
    st.wakeFd = -1;
    if (st.compositor) {
        // Ending the session removes the compositor's monitor.
        st.stream.reset();
        st.compositor.reset();
    } else {
        xdesktop::DeleteMonitor(st.name);
    }
    Platform::display::RemoveVirtualTarget(st.connector.empty() ? st.name : st.connector);
    st.connector.clear();
}

NTSTATUS IddCxMonitor::SetupHardwareCursor(const CursorCaps& caps, std::shared_ptr<const Platform::sync::Event> event) {
    if (caps.Size != 20 || !event || caps.MaxX == 0 || caps.MaxY == 0) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->hardwareCursor = true;
    m_state->cursorEvent = std::move(event);
    return STATUS_SUCCESS;
}

NTSTATUS IddCxMonitor::QueryHardwareCursor(uint32_t lastShapeId, uint32_t shapeBufferSize, uint8_t* shapeBuffer,
                                           QueryCursorResult* out) {
    if (!out || !shapeBuffer) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (!m_state->hardwareCursor) return STATUS_DEVICE_NOT_READY;
    const State& st = *m_state;
    *out = QueryCursorResult{};
    out->IsCursorVisible = st.pointerInside && !st.cursorHidden;
    // The position is the top-left pixel of the cursor image, as the capture layer reports it.
    out->X = st.pointerX - st.hotX;
    out->Y = st.pointerY - st.hotY;
    out->CursorShapeInfo.ShapeId = st.shapeSerial;
    if (st.shapeSerial != lastShapeId && !st.shape.empty()) {
        const uint32_t pitch = st.shapeWidth * 4;
        if (static_cast<uint64_t>(pitch) * st.shapeHeight > shapeBufferSize) return STATUS_BUFFER_TOO_SMALL;
        memcpy(shapeBuffer, st.shape.data(), static_cast<size_t>(pitch) * st.shapeHeight);
        out->CursorShapeChanged = true;
        out->CursorShapeInfo.CursorType = 2;
        out->CursorShapeInfo.Width = st.shapeWidth;
        out->CursorShapeInfo.Height = st.shapeHeight;
        out->CursorShapeInfo.Pitch = pitch;
        out->CursorShapeInfo.XHot = st.hotX;
        out->CursorShapeInfo.YHot = st.hotY;
    }
    return STATUS_SUCCESS;
}

void GuardSharedObject(const std::string& objectName, bool created) {
    xdesktop::TellGuard(std::string(created ? "O+ " : "O- ") + objectName);
}

}  // namespace Platform::wdf
