/*
 * Checks a 4-byte frame's format and geometry against its byte count, then wraps it in an OpenCV
 * view and converts it to BGR. Errors a page can cause come back as text; sizes OpenCV cannot hold
 * throw.
 */
#include "desktop/bridge/convert.h"

#include <climits>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace krvn::bridge {
namespace {

using u128 = unsigned __int128;

// Builds the decimal text of a 128-bit value one digit at a time from the right, e.g. 1234 gives
// "4", "34", "234", "1234".
std::string to_string(u128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v > 0) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

// Works on ASCII only, so the result does not depend on the locale.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// cv::COLOR_* code for a known format, or -1.
int conversion_code(std::string_view format) {
    const std::string up = upper_ascii(format);
    // The conversion drops the fourth byte, whether alpha or padding.
    if (up == "RGBA" || up == "RGBX") return cv::COLOR_RGBA2BGR;
    if (up == "BGRA" || up == "BGRX") return cv::COLOR_BGRA2BGR;
    return -1;
}

std::string unsupported(std::string_view format) {
    return "不支持的像素格式 " + quoted_repr(format) +
           "（页面应转成 RGBA；WebView2 运行时低于 126 不支持转换）";
}

}  // namespace

std::string quoted_repr(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Uses single quotes unless the text holds a single quote and no double one: it's becomes
    // "it's", while a text with both keeps single quotes and escapes them.
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == '\\')
            out += "\\\\";
        else if (ch == q)
            out += std::string("\\") + q;
        else if (ch == '\n')
            out += "\\n";
        else if (ch == '\r')
            out += "\\r";
        else if (ch == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else
            out += ch;
    }
    out += q;
    return out;
}

Converted convert_to_bgr(const std::byte* frame, std::uint64_t size, std::uint32_t width,
                         std::uint32_t height, std::string_view format, std::uint64_t stride) {
    const int code = conversion_code(format);
    if (code < 0) return {{}, unsupported(format)};
    // 128-bit arithmetic, because stride times height can exceed 64 bits. The last row needs only
    // its 4 × width bytes: 640×480 with stride 2576 needs 2576 × 479 + 2560 = 1,236,464 bytes.
    // height must be non-zero, which take_frame checks.
    const u128 row = u128(4) * width;
    const u128 need = u128(stride) * (height - 1) + row;
    if (u128(size) < need)
        return {{}, "帧数据不完整：" + std::to_string(size) + " < 需要 " + to_string(u128(stride) * height)};
    // Rows closer together than a row's bytes would overlap; no page writes them, and viewing
    // them would make an image far larger than the frame.
    if (u128(stride) < row)
        return {{}, "帧行距非法：" + std::to_string(stride) + " < 4 × " + std::to_string(width)};
    // Reached only with slots larger than OpenCV can address; the bytes fit, the image cannot.
    if (width > INT_MAX / 4 || height > INT_MAX || stride > SIZE_MAX / 2)
        throw std::length_error("frame too large to view");
    auto* data = const_cast<std::byte*>(frame);  // the view is only read
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    // A stride equal to the row gives a continuous view; otherwise the step skips each row's
    // padding.
    cv::Mat view = stride == row ? cv::Mat(h, w, CV_8UC4, data)
                                 : cv::Mat(h, w, CV_8UC4, data, static_cast<std::size_t>(stride));
    Converted out;
    cv::cvtColor(view, out.bgr, code);
    return out;
}

}  // namespace krvn::bridge
