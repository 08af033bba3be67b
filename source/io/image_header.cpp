#include "io/image_header.h"

#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <png.h>

namespace kestrivan::io {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// libjpeg's fatal errors must not return: the message is kept and the call
// long-jumps back to readJpegHeader, across C frames only.
struct JpegHeaderErrors {
    jpeg_error_mgr manager;  // first, so the library's pointer converts back
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpegHeaderFatal(j_common_ptr cinfo)
{
    auto* errors = reinterpret_cast<JpegHeaderErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

// Warnings (a stray byte before a marker, say) do not stop a header read.
void jpegHeaderWarning(j_common_ptr /*cinfo*/, int /*level*/) {}

void readJpegHeader(std::FILE* file, ImageHeaderRead& out)
{
    jpeg_decompress_struct cinfo{};
    JpegHeaderErrors errors{};
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegHeaderFatal;
    errors.manager.emit_message = jpegHeaderWarning;
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        out.width = 0;
        out.height = 0;
        out.error = errors.message;
        return;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    out.width = cinfo.image_width;
    out.height = cinfo.image_height;
    jpeg_destroy_decompress(&cinfo);
    if (out.width == 0 || out.height == 0) {
        out.error = "JPEG header declares an empty image";
    }
}

void pngHeaderError(png_structp png, png_const_charp message)
{
    auto* text = static_cast<std::string*>(png_get_error_ptr(png));
    *text = message != nullptr ? message : "PNG header error";
    png_longjmp(png, 1);
}

void pngHeaderWarning(png_structp /*png*/, png_const_charp /*message*/) {}

void readPngHeader(std::FILE* file, ImageHeaderRead& out)
{
    std::string message;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, pngHeaderError, pngHeaderWarning);
    if (png == nullptr) {
        out.error = "failed to create PNG reader";
        return;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        out.error = "failed to create PNG info";
        return;
    }
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        out.width = 0;
        out.height = 0;
        out.error = message.empty() ? std::string("PNG header error") : message;
        return;
    }
    png_init_io(png, file);
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    if (out.width == 0 || out.height == 0) {
        out.error = "PNG header declares an empty image";
    }
}

}  // namespace

ImageHeaderRead readImageHeader(const std::filesystem::path& path)
{
    ImageHeaderRead out;
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        out.error = std::strerror(errno);
        return out;
    }
    out.opened = true;
    std::array<unsigned char, 8> signature{};
    const std::size_t got = std::fread(signature.data(), 1, signature.size(), file.get());
    if (got >= 3 && signature[0] == 0xFF && signature[1] == 0xD8 && signature[2] == 0xFF) {
        out.format = ImageHeaderFormat::Jpeg;
        std::rewind(file.get());
        readJpegHeader(file.get(), out);
    } else if (got == signature.size() && png_sig_cmp(signature.data(), 0, signature.size()) == 0) {
        out.format = ImageHeaderFormat::Png;
        readPngHeader(file.get(), out);
    }
    // The stream position is what the codec consumed through its buffer;
    // stdio fetched at most one buffer beyond it.
    const long position = std::ftell(file.get());
    out.bytes_read = position > 0 ? static_cast<std::uint64_t>(position) : 0;
    return out;
}

}  // namespace kestrivan::io
