/*
 * Runs a private virtual X server with a window manager and lets tests act on it through one Xlib
 * connection. Construction goes in a fixed order: Xvfb, the connection, openbox, with each step
 * waiting for the one before. After that, lookups find client windows by title, input goes in as
 * XTest events, and window requests go to the window manager as client messages. Since those take
 * effect later, callers poll with WaitUntil. What is on screen comes back as Screenshot values,
 * which are plain pixel copies that can be cropped, counted and saved without the server.
 */
#include "tests/x11/X11Server.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

namespace kviron::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Windows come and go while the tests look at them; a request about a window that has just gone
// is not an error of the test.
int IgnoreErrors(::Display*, XErrorEvent*) {
    // Xlib ignores this value. Its default handler would end the process, so with this one
    // installed a failed request shows only in the return value of the call that made it.
    return 0;
}

// XDestroyImage is a macro, so unique_ptr needs this functor and not a function pointer. It frees
// the pixel data along with the structure.
struct ImageFree {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

// The bit position and width of a colour mask, to turn pixels into 8-bit channels.
struct Channel {
    int shift = 0, bits = 0;
    // The first loop skips the zeros below the mask, the second counts its ones. Mask 0xF800 gives
    // shift 11 and bits 5.
    explicit Channel(unsigned long mask) {
        while (mask != 0 && (mask & 1) == 0) {
            mask >>= 1;
            ++shift;
        }
        while ((mask & 1) != 0) {
            mask >>= 1;
            ++bits;
        }
    }
    std::uint8_t Of(unsigned long pixel) const {
        const unsigned long value = (pixel >> shift) & ((1ul << bits) - 1);
        // Wide channels drop their low bits and narrow ones are stretched so that full intensity
        // is still 255. With 5 bits, 31 becomes 255 and 16 becomes 16 * 255 / 31 = 131.
        return bits >= 8 ? static_cast<std::uint8_t>(value >> (bits - 8))
                         : static_cast<std::uint8_t>(value * 255 / ((1ul << bits) - 1));
    }
};

// Appends one PNG chunk: length, type, data, checksum. The length counts the data alone, while the
// CRC covers the type and the data, which is why those two are joined in body first. The type must
// have four characters.
void AppendChunk(std::string& png, const char* type, const std::string& data) {
    const auto put32 = [&](std::uint32_t v) {
        // PNG numbers are big-endian, so the highest byte goes first: 13 is written as 00 00 00
        // 0D.
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>(v >> shift));
    };
    put32(static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    put32(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::optional<std::string> TextProperty(::Display* display, Window window, Atom property,
                                        Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units, so at most 4096 bytes are read and a longer text is cut
    // there.
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actualType, &format,
                           &count, &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(data), count);
    XFree(data);
    if (actualType == None) return std::nullopt;
    return text;
}

// Reads at most one unit and throws it away. Only the type matters, because the server reports
// None for a property that does not exist.
bool HasProperty(::Display* display, Window window, Atom property) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, property, 0, 1, False, AnyPropertyType,
                                          &actualType, &format, &count, &after, &data);
    if (data != nullptr) XFree(data);
    return status == Success && actualType != None;
}

// The values fill the message's five longs from the front, so there may be no more than five, and
// those not given stay zero.
void SendToWindowManager(::Display* display, Window window, const char* message,
                         std::initializer_list<long> values) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, message, False);
    event.xclient.format = 32;
    int i = 0;
    for (const long value : values) event.xclient.data.l[i++] = value;
    // The event goes to the root window with the substructure masks because the window manager
    // listens there. The target window is named only inside the message.
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

}  // namespace

// The area is cut to the image. The right and bottom edges are clamped to no less than the left
// and top ones, so an area wholly outside gives an empty image and not a negative size. An area
// from x = -4 to 10 keeps columns 0 to 9.
Screenshot Screenshot::Crop(Rect area) const {
    const int x0 = std::clamp(area.x, 0, width_), y0 = std::clamp(area.y, 0, height_);
    const int x1 = std::clamp(area.Right(), x0, width_),
              y1 = std::clamp(area.Bottom(), y0, height_);
    std::vector<Rgb> pixels;
    pixels.reserve(static_cast<std::size_t>((x1 - x0) * (y1 - y0)));
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) pixels.push_back(At(x, y));
    }
    return Screenshot(x1 - x0, y1 - y0, std::move(pixels));
}

int Screenshot::Count(const std::function<bool(Rgb)>& test) const {
    return static_cast<int>(std::count_if(pixels_.begin(), pixels_.end(), test));
}

int Screenshot::DistinctColours() const {
    std::vector<std::uint32_t> colours;
    colours.reserve(pixels_.size());
    for (const Rgb p : pixels_) colours.push_back((p.r << 16) | (p.g << 8) | p.b);
    std::sort(colours.begin(), colours.end());
    // unique drops only neighbouring repeats, hence the sort before it. The distance to the end it
    // returns is the number of different colours.
    return static_cast<int>(std::unique(colours.begin(), colours.end()) - colours.begin());
}

// Returns the most frequent colour and its share of the pixels, from 0 to 1. On a tie the colour
// with the smallest packed value wins, because the map is ordered and max_element keeps the first
// maximum.
std::pair<Rgb, double> Screenshot::Dominant() const {
    std::map<std::uint32_t, int> counts;
    for (const Rgb p : pixels_) ++counts[(p.r << 16) | (p.g << 8) | p.b];
    // An empty image has no maximum to dereference and no pixel count to divide by.
    if (counts.empty()) return {Rgb{}, 0.0};
    const auto best =
        std::max_element(counts.begin(), counts.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    const Rgb colour{static_cast<std::uint8_t>(best->first >> 16),
                     static_cast<std::uint8_t>(best->first >> 8),
                     static_cast<std::uint8_t>(best->first)};
    return {colour, static_cast<double>(best->second) / static_cast<double>(pixels_.size())};
}

int Screenshot::DarkPixels() const {
    // The most frequent colour is taken as the background, and a pixel is dark below half its
    // luminance. On a background of 240 that means below 120, so pale text or shading is not
    // counted.
    const int background = Dominant().first.Luminance();
    return Count([background](Rgb p) { return p.Luminance() < background / 2; });
}

void Screenshot::SavePng(const std::filesystem::path& file) const {
    std::string raw;
    raw.reserve(static_cast<std::size_t>((width_ * 3 + 1) * height_));
    for (int y = 0; y < height_; ++y) {
        // Each row starts with its filter type, and 0 means unfiltered. A row of two pixels
        // therefore takes 7 bytes.
        raw.push_back(0);
        for (int x = 0; x < width_; ++x) {
            const Rgb p = At(x, y);
            raw.push_back(static_cast<char>(p.r));
            raw.push_back(static_cast<char>(p.g));
            raw.push_back(static_cast<char>(p.b));
        }
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    // size goes in as the room available and comes out as the length used, so the resize below
    // removes the unused tail.
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
              reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6);
    packed.resize(size);

    std::string header;
    for (const std::uint32_t v :
         {static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_)}) {
        for (int shift = 24; shift >= 0; shift -= 8)
            header.push_back(static_cast<char>(v >> shift));
    }
    // The explicit length keeps the zero bytes, which would otherwise end the literal. Width,
    // height and these five bytes make the 13 that IHDR must have.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, no interlace
    std::string png = "\x89PNG\r\n\x1a\n";
    AppendChunk(png, "IHDR", header);
    AppendChunk(png, "IDAT", packed);
    AppendChunk(png, "IEND", "");
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(png.data(), static_cast<std::streamsize>(png.size()));
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero,
// and once more after the last pause. A slow condition can overrun the limit, since it is never
// interrupted.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

X11Server::X11Server(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "home");
    // Xvfb picks a free display number and writes it to this pipe once it accepts clients.
    int ready[2];
    // Without the close-on-exec flag the write end passes to Xvfb, which gets its number on the
    // command line. The read end is then marked so that no child inherits it.
    if (::pipe2(ready, 0) != 0) throw std::runtime_error("pipe");
    ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    try {
        // The -noreset option stops the server from resetting itself when its last client
        // disconnects.
        xvfb_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0",
                                     "1280x800x24", "-nolisten", "tcp", "-noreset"},
            EnvironmentWith({}), folder / "xvfb.log");
    } catch (...) {
        ::close(ready[0]);
        ::close(ready[1]);
        throw;
    }
    ::close(ready[1]);
    std::string number;
    const auto end = Clock::now() + std::chrono::seconds(20);
    // The number may arrive in pieces, so reading goes on to the newline. Polling in steps of 100
    // ms lets the time limit be noticed while nothing arrives.
    while (number.find('\n') == std::string::npos && Clock::now() < end) {
        pollfd p{ready[0], POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        char buffer[16];
        const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
        // This process has closed its own write end, so a zero here means that Xvfb's end is
        // closed too and no more digits can come.
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ready[0]);
    if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
    // A line of "99" becomes the display name ":99".
    name_ = ":" + number.substr(0, number.find('\n'));

    // The handler holds for the whole process, not for this connection alone.
    XSetErrorHandler(IgnoreErrors);
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) throw std::runtime_error("cannot connect to Xvfb " + name_);
    int event = 0, error = 0, major = 0, minor = 0;
    // Key, Type and Click all depend on this extension, so its absence is reported here and not at
    // the first key.
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
        throw std::runtime_error("the X server has no XTest");
    }

    // The home, configuration and cache folders point into the test's folder, so the settings in
    // the user's own home do not change how windows behave.
    windowManager_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"openbox", "--sm-disable"},
        EnvironmentWith({{"DISPLAY", name_},
                         {"HOME", (folder / "home").string()},
                         {"XDG_CONFIG_HOME", (folder / "home" / ".config").string()},
                         {"XDG_CACHE_HOME", (folder / "home" / ".cache").string()}}),
        folder / "openbox.log");
    const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    // A window manager following the EWMH standard sets this property on the root window. Waiting
    // for it matters because FindWindows recognises client windows by the WM_STATE property that
    // the window manager gives them.
    if (!WaitUntil([&] { return HasProperty(display_, DefaultRootWindow(display_), check); },
                   std::chrono::seconds(20))) {
        throw std::runtime_error("openbox did not start on " + name_);
    }
}

X11Server::~X11Server() {
    // The connection is closed while the server still runs. If the server went first, Xlib would
    // meet a broken connection, and its default reaction to that is to exit the process.
    if (display_ != nullptr) XCloseDisplay(display_);
    windowManager_.reset();
    xvfb_.reset();
}

void X11Server::Sync() {
    // Waits until the server has handled all requests sent so far. False keeps events that have
    // arrived in the queue.
    XSync(display_, False);
}

std::string X11Server::Title(Window window) {
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    // The UTF-8 name is preferred because the older WM_NAME may not be able to hold a Cyrillic
    // title.
    if (auto name =
            TextProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False), utf8)) {
        return *name;
    }
    return TextProperty(display_, window, XA_WM_NAME, AnyPropertyType).value_or("");
}

// Returns the visible client windows whose title contains titlePart, top-most first. An empty
// titlePart matches each of them.
std::vector<Window> X11Server::FindWindows(std::string_view titlePart) {
    Sync();
    const Atom wmState = XInternAtom(display_, "WM_STATE", False);
    std::vector<Window> found;
    std::function<void(Window)> visit = [&](Window parent) {
        Window root = 0, up = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return;
        const std::vector<Window> list(children, children + count);
        if (children != nullptr) XFree(children);
        // Children come bottom first; the top-most window is looked at first.
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            XWindowAttributes attributes{};
            // A window that vanished since the tree was read fails here and is passed over.
            // Skipping an unmapped window with its subtree loses nothing, since no child of it can
            // be viewable.
            if (!XGetWindowAttributes(display_, *it, &attributes) ||
                attributes.map_state != IsViewable) {
                continue;
            }
            // The window manager wraps clients in frames, so the search goes down through windows
            // without WM_STATE and stops at the first one that has it. A client's inner controls
            // are never visited.
            if (HasProperty(display_, *it, wmState)) {
                if (Title(*it).find(titlePart) != std::string::npos) found.push_back(*it);
                continue;
            }
            visit(*it);
        }
    };
    visit(DefaultRootWindow(display_));
    return found;
}

std::optional<Window> X11Server::WaitForWindow(std::string_view titlePart,
                                               std::chrono::milliseconds limit,
                                               const std::vector<Window>& except) {
    std::optional<Window> result;
    WaitUntil(
        [&] {
            // The exceptions let a caller wait for a second window with the same title, such as a
            // message box titled like the main window. A limit of zero makes this a single look.
            for (const Window w : FindWindows(titlePart)) {
                if (std::find(except.begin(), except.end(), w) == except.end()) {
                    result = w;
                    return true;
                }
            }
            return false;
        },
        limit);
    return result;
}

// A window counts as gone when it is destroyed or merely no longer viewable, so hiding it is
// enough.
bool X11Server::WaitUntilGone(Window window, std::chrono::milliseconds limit) {
    return WaitUntil(
        [&] {
            Sync();
            XWindowAttributes attributes{};
            return !XGetWindowAttributes(display_, window, &attributes) ||
                   attributes.map_state != IsViewable;
        },
        limit);
}

Rect X11Server::Geometry(Window window) {
    Sync();
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return {};
    int x = 0, y = 0;
    Window child = 0;
    // The position in the attributes is relative to the parent, which is usually the frame.
    // Translating the window's own origin gives the client area's place on the screen, and the
    // size likewise leaves out the frame.
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
}

// The first rectangle carries the minimum size and the second the maximum. A limit that the window
// does not declare keeps its default value.
std::pair<Rect, Rect> X11Server::SizeLimits(Window window) {
    XSizeHints hints{};
    long supplied = 0;
    std::pair<Rect, Rect> limits;
    if (!XGetWMNormalHints(display_, window, &hints, &supplied)) return limits;
    if ((hints.flags & PMinSize) != 0) limits.first = {0, 0, hints.min_width, hints.min_height};
    if ((hints.flags & PMaxSize) != 0) limits.second = {0, 0, hints.max_width, hints.max_height};
    return limits;
}

Window X11Server::TransientFor(Window window) {
    Window owner = None;
    return XGetTransientForHint(display_, window, &owner) ? owner : None;
}

Screenshot X11Server::Grab(Rect area) {
    Sync();
    const Window root = DefaultRootWindow(display_);
    XWindowAttributes screen{};
    XGetWindowAttributes(display_, root, &screen);
    // XGetImage fails for an area that reaches past the screen, so the area is limited first. On a
    // screen 1280 wide, x = 1200 with width 200 is cut to width 80, so the picture can be smaller
    // than asked for.
    area.x = std::clamp(area.x, 0, screen.width);
    area.y = std::clamp(area.y, 0, screen.height);
    area.width = std::clamp(area.width, 0, screen.width - area.x);
    area.height = std::clamp(area.height, 0, screen.height - area.y);
    if (area.width == 0 || area.height == 0) return Screenshot(0, 0, {});
    // The root window's image is the screen's: it holds every window as the server shows it.
    const std::unique_ptr<XImage, ImageFree> image(
        XGetImage(display_, root, area.x, area.y, static_cast<unsigned>(area.width),
                  static_cast<unsigned>(area.height), AllPlanes, ZPixmap));
    if (!image) throw std::runtime_error("XGetImage failed");
    // The channel layout is taken from the image's own masks and not assumed.
    const Channel red(image->red_mask), green(image->green_mask), blue(image->blue_mask);
    std::vector<Rgb> pixels;
    pixels.reserve(static_cast<std::size_t>(area.width * area.height));
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            const unsigned long pixel = XGetPixel(image.get(), x, y);
            pixels.push_back({red.Of(pixel), green.Of(pixel), blue.Of(pixel)});
        }
    }
    return Screenshot(area.width, area.height, std::move(pixels));
}

Screenshot X11Server::WaitUntilPainted(Window window, std::chrono::milliseconds limit) {
    Screenshot shot = Grab(window);
    WaitUntil(
        [&] {
            shot = Grab(window);
            // A window that has only been filled shows one or two colours, so a third is the sign
            // of content. When time runs out the last picture is returned anyway, and the caller
            // has to check it.
            return shot.DistinctColours() > 2;
        },
        limit);
    return shot;
}

Screenshot X11Server::WaitUntilSettled(Window window, std::chrono::milliseconds limit) {
    Screenshot shot = Grab(window);
    WaitUntil(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            Screenshot next = Grab(window);
            // Settled means two successive pictures are equal and show content, so a window that
            // is still blank does not pass for finished. The pause here and the one in WaitUntil
            // put about 150 ms between pictures.
            const bool settled = next == shot && next.DistinctColours() > 2;
            shot = std::move(next);
            return settled;
        },
        limit);
    return shot;
}

bool X11Server::Activate(Window window) {
    // The 2 names a pager, acting for the user, as the source of the request. Window managers may
    // refuse such a request from an ordinary application to prevent focus stealing.
    SendToWindowManager(display_, window, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
    return WaitUntil(
        [&] {
            Window focus = None;
            int revert = 0;
            XGetInputFocus(display_, &focus, &revert);
            // The window itself must hold the focus. If the program hands it to a child window,
            // this ends in false after five seconds.
            return focus == window;
        },
        std::chrono::seconds(5));
}

void X11Server::Move(Window window, int x, int y) {
    // Static gravity: the position is the client area's, whatever the frame.
    constexpr long kStaticGravity = 10;
    // The low byte is the gravity, bits 8 and 9 say that x and y are given, and the 2 at bit 12 is
    // again the pager as source. The bits for width and height stay clear, so the two zeros at the
    // end do not resize the window. The move happens later, so callers poll Geometry.
    SendToWindowManager(display_, window, "_NET_MOVERESIZE_WINDOW",
                        {kStaticGravity | (1 << 8) | (1 << 9) | (2 << 12), x, y, 0, 0});
}

void X11Server::Close(Window window) {
    // Here the time comes before the source, the reverse of the activation message. This only asks
    // for the close, so use WaitUntilGone to see it happen.
    SendToWindowManager(display_, window, "_NET_CLOSE_WINDOW", {CurrentTime, 2});
}

// Reads the clipboard as another program would: it asks the owner to convert the text and waits
// for the answer. The owner must be running and handling events. No owner, a refusal and a timeout
// all give nullopt.
std::optional<std::string> X11Server::ClipboardText(std::chrono::milliseconds limit) {
    const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    const Atom property = XInternAtom(display_, "KVIRON_CLIPBOARD", False);
    if (XGetSelectionOwner(display_, clipboard) == None) return std::nullopt;
    // The window is never mapped. It exists to receive the notification and to hold the property
    // into which the owner writes the text.
    const Window requestor = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1,
                                                 1, 0, 0, 0);
    XConvertSelection(display_, clipboard, utf8, property, requestor, CurrentTime);
    XFlush(display_);
    std::optional<std::string> text;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        XEvent event;
        // This check does not block and leaves other events in the queue, so the loop can keep to
        // its time limit.
        if (!XCheckTypedWindowEvent(display_, requestor, SelectionNotify, &event)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // The owner answers with no property when it cannot supply UTF-8 text.
        if (event.xselection.property == None) break;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Up to 4 MiB are read. True deletes the property once it is read in full, which tells the
        // owner that the text was received.
        if (XGetWindowProperty(display_, requestor, property, 0, 1 << 20, True, AnyPropertyType,
                               &type, &format, &count, &after, &data) == Success &&
            data != nullptr) {
            text = std::string(reinterpret_cast<const char*>(data), count);
            XFree(data);
        }
        break;
    }
    XDestroyWindow(display_, requestor);
    XFlush(display_);
    return text;
}

// Sends a press and a release to whatever holds the focus, so the right window must be active
// first. No modifier is added: the name "A" finds the same key as "a" and types the small letter.
void X11Server::Key(const char* keysymName) {
    const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysymName));
    if (code == 0) throw std::runtime_error(std::string("no key for ") + keysymName);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    Sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void X11Server::Type(std::string_view text) {
    const KeyCode shift = XKeysymToKeycode(display_, XStringToKeysym("Shift_L"));
    for (const char c : text) {
        const KeySym symbol = static_cast<unsigned char>(c);  // ASCII keysyms are the codes
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        if (code == 0) throw std::runtime_error(std::string("no key for ") + c);
        // The symbol on the key's unshifted level decides. For 'S' that level holds 's', so Shift
        // is held around the key, while '-' on a US layout needs none. Text must be ASCII, since
        // the bytes of a UTF-8 letter would each be taken as a separate symbol.
        const bool shifted = XkbKeycodeToKeysym(display_, code, 0, 0) != symbol;
        if (shifted) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
        Sync();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void X11Server::Click(int x, int y) {
    // Coordinates are those of the screen, not of a window. The pointer has to move first because
    // a button event happens wherever the pointer is.
    XTestFakeMotionEvent(display_, 0, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    Sync();
}

}  // namespace kviron::testing
