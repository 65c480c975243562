/*
 * Builds the program's fixed AppContext and the editor page over it, and draws two 32 by 32 RGBA
 * icons in code. Both icons test each pixel's centre against rounded rectangles with
 * in_rounded_rect and write four bytes per pixel with put. The callbacks from editor_page capture
 * the context by reference, so they read its assets and permissions for as long as the page lives.
 */
#include "shell/app_context.h"

#include <algorithm>
#include <cmath>

#include "core/concat.h"
#include "core/version.h"

namespace fw {

namespace {

// Whether the pixel centre (x, y) lies inside the rounded rectangle.
bool in_rounded_rect(double x, double y, double left, double top, double size, double radius) {
    double right = left + size, bottom = top + size;
    if (x < left || x >= right || y < top || y >= bottom) return false;
    // Clamping the point into the rectangle shrunk by radius finds the nearest corner-circle
    // centre; along the straight edges the distance is 0, and radius 0 gives a plain square.
    double cx = std::clamp(x, left + radius, right - radius);
    double cy = std::clamp(y, top + radius, bottom - radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

void put(IconPixels& icon, int x, int y, std::uint32_t rgb, std::uint8_t alpha) {
    // Row-major, 4 bytes per pixel, red first: (x 1, y 2) starts at (2*32+1)*4 = 260, so x and y
    // must be 0 to 31.
    std::size_t i = static_cast<std::size_t>((y * 32 + x) * 4);
    icon[i] = static_cast<std::uint8_t>(rgb >> 16);
    icon[i + 1] = static_cast<std::uint8_t>(rgb >> 8);
    icon[i + 2] = static_cast<std::uint8_t>(rgb);
    icon[i + 3] = alpha;
}

}  // namespace

std::string SemVer::text() const { return concat(major, '.', minor, '.', patch); }

IconPixels default_window_icon() {
    IconPixels icon{};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            double px = x + 0.5, py = y + 0.5;
            if (!in_rounded_rect(px, py, 1, 1, 30, 6)) continue;
            std::uint32_t colour = 0x1d1d21;
            for (int key = 0; key < 4; ++key) {
                // Keys are 9 units wide at 6 and 17, leaving a 2-unit gap and ending at 26 inside
                // the 1 to 31 square; only key 0 gets the first colour.
                double left = 6 + (key % 2) * 11, top = 6 + (key / 2) * 11;
                if (in_rounded_rect(px, py, left, top, 9, 2))
                    colour = key == 0 ? 0xff8c42 : 0x55555e;
            }
            put(icon, x, y, colour, 0xff);
        }
    }
    return icon;
}

IconPixels tray_template_icon() {
    IconPixels icon{};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            double px = x + 0.5, py = y + 0.5;
            if (!in_rounded_rect(px, py, 2, 2, 28, 6)) continue;
            bool opening = false;
            for (int cell = 0; cell < 9; ++cell) {
                // Cells are 5 wide every 7.5 units from 6, so the last ends at 26 inside the 2 to
                // 30 square; pixels in an opening are never written and stay all zero, fully
                // transparent.
                double left = 6 + (cell % 3) * 7.5, top = 6 + (cell / 3) * 7.5;
                if (in_rounded_rect(px, py, left, top, 5, 0)) opening = true;
            }
            if (!opening) put(icon, x, y, 0x000000, 0xff);
        }
    }
    return icon;
}

AppContext build_app_context(PageAssets assets) {
    AppContext context;
    context.product_name = "ferrowave";
    context.version = std::string(program_version());
    context.identifier = "com.ferrowave.desktop";
    context.package = PackageData{"ferrowave", SemVer{1, 0, 0}, "", "Controlador de mesa ferrowave",
                                  "ferrowave"};
    context.default_icon = default_window_icon();
    context.assets = assets;
    context.permissions = default_permissions();
    return context;
}

AppContext app_context_thread(PageAssets assets) { return build_app_context(assets); }

EditorPage editor_page(const AppContext& context) {
    EditorPage page;
    // A path the assets do not hold gives no file; found bytes are moved into the PageFile with
    // the path's MIME type.
    page.file = [&context](std::string_view path) -> std::optional<PageFile> {
        auto bytes = context.assets.lookup(path);
        if (!bytes) return std::nullopt;
        return PageFile{std::move(*bytes), mime_type_for(path)};
    };
    page.allows = [&context](std::string_view command, std::optional<std::string_view> url) {
        return context.permissions.allows(EDITOR_WINDOW, command, url);
    };
    page.icon = context.default_icon;
    return page;
}

}  // namespace fw
