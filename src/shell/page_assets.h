// The editor page's files, stored Brotli-compressed in the executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

struct PageAsset {
    std::string_view path;  // begins with "/"
    std::span<const std::uint8_t> brotli;
};

class PageAssets {
public:
    PageAssets() = default;
    explicit PageAssets(std::span<const PageAsset> table) : m_table(table) {}

    // The decompressed bytes of the file at exactly this path, or nothing.
    std::optional<std::string> lookup(std::string_view path) const;
    std::size_t size() const { return m_table.size(); }
    std::vector<std::string_view> paths() const;

private:
    std::span<const PageAsset> m_table;
};

// The table the build generated from ui/build; defined by the generated page-asset library.
PageAssets embedded_page_assets();

// The MIME type the shell sends for a page file.
std::string_view mime_type_for(std::string_view path);

}  // namespace fw
