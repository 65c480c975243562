/*
 * Serves the editor page's files from a table of paths and Brotli-compressed bytes. lookup takes
 * the first entry whose path matches exactly and decompresses it on each call, paths lists the
 * table in order, and mime_type_for maps a file ending to the type the shell sends.
 */
#include "shell/page_assets.h"

#include <brotli/decode.h>

namespace fw {

std::optional<std::string> PageAssets::lookup(std::string_view path) const {
    for (const PageAsset& asset : m_table) {
        if (asset.path != path) continue;
        // A fresh decoder is made for each call and nothing is cached, so every lookup pays for
        // the full decompression.
        BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (!decoder) return std::nullopt;
        std::string out;
        std::size_t in_left = asset.brotli.size();
        const std::uint8_t* in = asset.brotli.data();
        BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        std::uint8_t buffer[16384];
        // Decoding repeats while the decoder reports that output space ran out, and each round
        // appends what it wrote into the 16 KiB buffer. A 40000-byte file takes three rounds:
        // 16384, 16384, then 7232 bytes and success.
        while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            std::size_t out_left = sizeof buffer;
            std::uint8_t* next = buffer;
            result = BrotliDecoderDecompressStream(decoder, &in_left, &in, &out_left, &next, nullptr);
            out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - out_left);
        }
        BrotliDecoderDestroyInstance(decoder);
        // Truncated or corrupt data ends with a result other than success, and no partial bytes
        // are returned.
        if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::vector<std::string_view> PageAssets::paths() const {
    std::vector<std::string_view> out;
    for (const PageAsset& asset : m_table) out.push_back(asset.path);
    return out;
}

std::string_view mime_type_for(std::string_view path) {
    struct Type {
        std::string_view ending;
        std::string_view mime;
    };
    static constexpr Type types[] = {
        {".html", "text/html"},        {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},
        {".json", "application/json"}, {".png", "image/png"},
        {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},      {".txt", "text/plain"},
    };
    for (const Type& t : types) {
        // The first matching ending wins and the comparison is case-sensitive, so "/logo.PNG"
        // falls through to the default.
        if (path.ends_with(t.ending)) return t.mime;
    }
    return "application/octet-stream";
}

}  // namespace fw
