/*
 * Makes a preview PNG from a document body. The filename's extension alone picks the path: for a
 * few image types the body is read into memory, decoded, shrunk and encoded again. For other
 * types, or when that path gives an empty string, a blank page is painted in memory with the
 * extension drawn on it. An empty string is how the helpers report failure to each other, and
 * nothing is kept between calls.
 */
#include "RefServer/Preview.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>

namespace quorvia::refserver {
namespace {

// Also keeps the size within an int, which the stb calls below take as their length.
constexpr std::uint64_t kMaxImageBytes = 64ull * 1024 * 1024;
// At three bytes a pixel, this bounds a decoded image to 150 million bytes.
constexpr long long kMaxImagePixels = 50ll * 1000 * 1000;

// 5x7 glyphs, one row per byte, the five low bits left to right.
struct Glyph {
    char letter;
    // For example 17 is 10001 in binary and lights the two outer columns, while 4 is 00100 and
    // lights the middle one.
    std::uint8_t rows[7];
};
constexpr Glyph kGlyphs[] = {
    {'0', {14, 17, 19, 21, 25, 17, 14}}, {'1', {4, 12, 4, 4, 4, 4, 14}},    {'2', {14, 17, 1, 2, 4, 8, 31}},
    {'3', {31, 2, 4, 2, 1, 17, 14}},     {'4', {2, 6, 10, 18, 31, 2, 2}},   {'5', {31, 16, 30, 1, 1, 17, 14}},
    {'6', {6, 8, 16, 30, 17, 17, 14}},   {'7', {31, 1, 2, 4, 8, 8, 8}},     {'8', {14, 17, 17, 14, 17, 17, 14}},
    {'9', {14, 17, 17, 15, 1, 2, 12}},   {'A', {14, 17, 17, 31, 17, 17, 17}}, {'B', {30, 17, 17, 30, 17, 17, 30}},
    {'C', {14, 17, 16, 16, 16, 17, 14}}, {'D', {28, 18, 17, 17, 17, 18, 28}}, {'E', {31, 16, 16, 30, 16, 16, 31}},
    {'F', {31, 16, 16, 30, 16, 16, 16}}, {'G', {14, 17, 16, 23, 17, 17, 15}}, {'H', {17, 17, 17, 31, 17, 17, 17}},
    {'I', {14, 4, 4, 4, 4, 4, 14}},      {'J', {7, 2, 2, 2, 2, 18, 12}},    {'K', {17, 18, 20, 24, 20, 18, 17}},
    {'L', {16, 16, 16, 16, 16, 16, 31}}, {'M', {17, 27, 21, 21, 17, 17, 17}}, {'N', {17, 17, 25, 21, 19, 17, 17}},
    {'O', {14, 17, 17, 17, 17, 17, 14}}, {'P', {30, 17, 17, 30, 16, 16, 16}}, {'Q', {14, 17, 17, 17, 21, 18, 13}},
    {'R', {30, 17, 17, 30, 20, 18, 17}}, {'S', {15, 16, 16, 14, 1, 1, 30}},  {'T', {31, 4, 4, 4, 4, 4, 4}},
    {'U', {17, 17, 17, 17, 17, 17, 14}}, {'V', {17, 17, 17, 17, 17, 10, 4}}, {'W', {17, 17, 17, 21, 21, 21, 10}},
    {'X', {17, 17, 10, 4, 10, 17, 17}},  {'Y', {17, 17, 10, 4, 4, 4, 4}},   {'Z', {31, 1, 2, 4, 8, 16, 31}},
    {'?', {14, 17, 1, 2, 4, 0, 4}},
};

const Glyph& glyphFor(char letter) {
    for (const auto& glyph : kGlyphs) {
        if (glyph.letter == letter) return glyph;
    }
    // Characters without a glyph get the last entry, so '?' has to stay at the end of the table.
    // Lower-case letters have no glyph either; extensionOf() upper-cases them beforehand.
    return kGlyphs[sizeof kGlyphs / sizeof kGlyphs[0] - 1];
}

// Callback for the stb writer: `context` is the string encode() passes in, and appending keeps the
// result right however many pieces the data comes in.
void appendBytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string encode(const std::vector<unsigned char>& pixels, int width, int height, int channels) {
    std::string png;
    // The last argument is the length of a row in bytes, so the pixels must be packed without
    // padding between rows.
    if (!stbi_write_png_to_func(appendBytes, &png, width, height, channels, pixels.data(), width * channels)) return {};
    return png;
}

std::string extensionOf(const std::string& filename) {
    std::size_t dot = filename.rfind('.');
    // No dot, or a dot at the very end, counts as no extension; "a.tar.gz" gives "GZ".
    if (dot == std::string::npos || dot + 1 >= filename.size()) return {};
    std::string extension = filename.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return extension;
}

std::string scaledImage(const BodyReader& body, int maxWidth, int maxHeight) {
    // Checked before the buffer is allocated, so an oversized body costs no memory.
    if (body.size() == 0 || body.size() > kMaxImageBytes) return {};
    std::string bytes(body.size(), '\0');
    for (std::uint64_t done = 0; done < bytes.size();) {
        // A read may deliver less than was asked for, so the loop goes on from `done`. Zero or a
        // negative count gives up, as the loop would otherwise never end on a body shorter than
        // its stated size.
        long long count = body.read(done, bytes.data() + done, bytes.size() - done);
        if (count <= 0) return {};
        done += static_cast<std::uint64_t>(count);
    }
    int width = 0, height = 0, channels = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // This reads only the image's header, so a small file that claims huge dimensions is turned
    // down before the decoder allocates for it. The product is taken as long long because 100000 x
    // 100000 would overflow an int.
    if (!stbi_info_from_memory(data, static_cast<int>(bytes.size()), &width, &height, &channels) ||
        static_cast<long long>(width) * height > kMaxImagePixels) {
        return {};
    }
    // The final 3 asks for RGB whatever the file holds; `channels` still receives the file's own
    // count, so the code below uses 3 instead.
    unsigned char* decoded = stbi_load_from_memory(data, static_cast<int>(bytes.size()), &width, &height, &channels, 3);
    if (decoded == nullptr) return {};
    // The 1.0 keeps small images from being enlarged. 4000x1000 into 400x400 gives min(1, 0.1,
    // 0.4) = 0.1, hence 400x100.
    double scale = std::min({1.0, double(maxWidth) / width, double(maxHeight) / height});
    // A very flat image would round down to nothing: 10000x10 into 100x100 gives a height of 0.1,
    // which is raised to 1.
    int outWidth = std::max(1, int(width * scale)), outHeight = std::max(1, int(height * scale));
    std::vector<unsigned char> scaled(static_cast<std::size_t>(outWidth) * outHeight * 3);
    bool ok = stbir_resize_uint8(decoded, width, height, 0, scaled.data(), outWidth, outHeight, 0, 3) != 0;
    stbi_image_free(decoded);
    return ok ? encode(scaled, outWidth, outHeight, 3) : std::string();
}

// A page with a folded corner and the type's name in block letters.
std::string placeholder(const std::string& filename, int maxWidth, int maxHeight) {
    // Fits a page of 4:5 into the box: 200x200 gives 160x200, and 100x400 gives 100x125.
    int height = std::min(maxHeight, maxWidth * 5 / 4);
    int width = std::max(8, height * 4 / 5);
    height = std::max(10, height);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 255);
    auto paint = [&](int x, int y, unsigned char grey) {
        // Points outside the page are dropped, so the drawing code below needs no bounds checks of
        // its own.
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        unsigned char* pixel = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
        pixel[0] = pixel[1] = pixel[2] = grey;
    };
    int border = std::max(1, width / 80);
    int corner = width / 5;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            bool edge = x < border || y < border || x >= width - border || y >= height - border;
            // The fold is the part of the top right square above its diagonal. It is painted
            // first, so that the darker border and diagonal are drawn over it.
            bool fold = x >= width - corner && y < corner && (x - (width - corner)) > y;
            if (fold) paint(x, y, 230);
            if (edge || (x >= width - corner && y < corner && (x - (width - corner)) - y == 0)) paint(x, y, 120);
        }
    }
    std::string extension = extensionOf(filename);
    std::string label = extension.empty() ? std::string(1, '?') : extension.substr(0, 5);
    // A letter takes six columns, five and a gap. "PDF" on 160x200 gives min(120 / 18, 200 / 20) =
    // 6 pixels per glyph dot.
    int scale = std::max(1, std::min((width * 3 / 4) / (static_cast<int>(label.size()) * 6), height / 20));
    // The gap after the last letter is taken off so that the text is centred: 3 * 6 * 6 - 6 = 102
    // pixels for "PDF", starting at x = 29.
    int textWidth = static_cast<int>(label.size()) * 6 * scale - scale;
    int left = (width - textWidth) / 2, top = (height - 7 * scale) / 2;
    for (std::size_t i = 0; i < label.size(); ++i) {
        const Glyph& glyph = glyphFor(label[i]);
        for (int row = 0; row < 7; ++row) {
            for (int column = 0; column < 5; ++column) {
                // Column 0 tests bit 16 and column 4 tests bit 1.
                if (!(glyph.rows[row] & (16 >> column))) continue;
                for (int dy = 0; dy < scale; ++dy) {
                    for (int dx = 0; dx < scale; ++dx) {
                        paint(left + (static_cast<int>(i) * 6 + column) * scale + dx, top + row * scale + dy, 60);
                    }
                }
            }
        }
    }
    return encode(pixels, width, height, 3);
}

}  // namespace

std::string previewPNG(const BodyReader& body, const std::string& filename, int width, int height) {
    static const std::string images[] = {"PNG", "JPG", "JPEG", "GIF", "BMP"};
    std::string extension = extensionOf(filename);
    if (std::find(std::begin(images), std::end(images), extension) != std::end(images)) {
        std::string scaled = scaledImage(body, width, height);
        // An image that is empty, too large or undecodable falls through to the page, which then
        // shows its extension.
        if (!scaled.empty()) return scaled;
    }
    return placeholder(filename, width, height);
}

}  // namespace quorvia::refserver
