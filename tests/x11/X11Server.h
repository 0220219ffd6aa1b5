// Window tests on a real X server: a private Xvfb on a free display number with a small window
// manager (openbox), synthetic input through XTest the way a person types and clicks, and
// screenshots read from the X server itself (the screen's contents, not a widget's own
// rendering). Every wait is bounded; the server and the window manager are stopped when the
// object goes away.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace kviron::testing {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    int Right() const { return x + width; }
    int Bottom() const { return y + height; }
    bool Contains(const Rect& other) const {
        return other.x >= x && other.y >= y && other.Right() <= Right() &&
               other.Bottom() <= Bottom();
    }
};

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
    int Luminance() const { return (299 * r + 587 * g + 114 * b) / 1000; }
    // The highlight of the default style (progress chunk, focus frame): clearly blue.
    bool Bluish() const { return b > 120 && b > r + 60 && b > g + 20; }
};

// An area of the screen as the X server shows it.
class Screenshot {
  public:
    Screenshot(int width, int height, std::vector<Rgb> pixels)
        : width_(width), height_(height), pixels_(std::move(pixels)) {}
    int Width() const { return width_; }
    int Height() const { return height_; }
    Rgb At(int x, int y) const { return pixels_[static_cast<std::size_t>(y * width_ + x)]; }
    // `area` in this screenshot's coordinates, cut to its bounds.
    Screenshot Crop(Rect area) const;
    // Pixels that satisfy `test`.
    int Count(const std::function<bool(Rgb)>& test) const;
    int DistinctColours() const;
    // The most frequent colour and its share of the pixels (0..1).
    std::pair<Rgb, double> Dominant() const;
    // Text-like pixels: much darker than the dominant colour.
    int DarkPixels() const;
    void SavePng(const std::filesystem::path& file) const;
    bool operator==(const Screenshot& other) const {
        return width_ == other.width_ && height_ == other.height_ && pixels_ == other.pixels_;
    }

  private:
    int width_, height_;
    std::vector<Rgb> pixels_;
};

class X11Server {
  public:
    // Starts Xvfb (1280 x 800, 24 bits) on a free display number and openbox on it, and connects.
    // `folder` holds their output and openbox's home. Throws when either does not come up
    // within 20 s.
    explicit X11Server(const std::filesystem::path& folder);
    ~X11Server();
    X11Server(const X11Server&) = delete;
    X11Server& operator=(const X11Server&) = delete;

    // ":N", for the DISPLAY of the programs under test.
    const std::string& DisplayName() const { return name_; }

    // Viewable client windows whose title contains `titlePart`, top-most first.
    std::vector<Window> FindWindows(std::string_view titlePart);
    // The first such window not in `except`, waiting up to `limit` for it; nothing on time-out.
    std::optional<Window> WaitForWindow(std::string_view titlePart, std::chrono::milliseconds limit,
                                        const std::vector<Window>& except = {});
    // Waits up to `limit` until `window` is no longer viewable; true when it went.
    bool WaitUntilGone(Window window, std::chrono::milliseconds limit);
    std::string Title(Window window);
    // The window's client area in screen coordinates (without the window manager's frame).
    Rect Geometry(Window window);
    // The minimum and maximum size the program asked the window manager for (WM_NORMAL_HINTS);
    // equal for a window of fixed size. Zero sizes when the program set none.
    std::pair<Rect, Rect> SizeLimits(Window window);
    // The window the transient `window` belongs to, or None.
    Window TransientFor(Window window);

    // The screen's contents in `area` (screen coordinates).
    Screenshot Grab(Rect area);
    Screenshot Grab(Window window) { return Grab(Geometry(window)); }
    // Grabs `window` until its area is painted (neither uniform nor unchanged from the window
    // manager's first fill), at most `limit`; the last grab.
    Screenshot WaitUntilPainted(Window window, std::chrono::milliseconds limit);
    // Grabs `window` until it is painted and two grabs 150 ms apart are the same (the layout
    // has settled after the window first showed), at most `limit`; the last grab.
    Screenshot WaitUntilSettled(Window window, std::chrono::milliseconds limit);

    // Makes `window` the active window through the window manager and waits (bounded) for the
    // input focus to be on it.
    bool Activate(Window window);
    // Moves `window` (its client area's top left corner) through the window manager.
    void Move(Window window, int x, int y);
    // Asks the window manager to close `window`, as its close button does.
    void Close(Window window);

    // The text the clipboard's owner hands out (CLIPBOARD as UTF8_STRING), asked for as any
    // program asks; nothing when no one owns it or no answer comes within `limit`.
    std::optional<std::string> ClipboardText(std::chrono::milliseconds limit);

    // Presses and releases a key by its keysym name ("Return", "Tab", "F1", "Escape").
    void Key(const char* keysymName);
    // Types ASCII text key by key.
    void Type(std::string_view text);
    void Click(int x, int y);

  private:
    void Sync();
    std::string name_;
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<ChildProcess> windowManager_;
    ::Display* display_ = nullptr;
};

// Waits until `condition` holds, at most `limit`, checking every 50 ms.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace kviron::testing
