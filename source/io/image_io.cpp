#include "io/image_io.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>
#include <utility>

#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>

#include "base/image/decoded_image_limits.h"
#include "base/rassert/rassert.h"

namespace kestrivan::io {

void FileCloser::operator()(std::FILE* file) const noexcept {
    if (file != nullptr) {
        std::fclose(file);
    }
}

namespace {

using base::image::bytesPerPixel;

enum class ImageCodec { Jpeg, Png, Unsupported };

ImageCodec codecForExtension(const std::string& extension) {
    if (extension == ".jpg" || extension == ".jpeg") {
        return ImageCodec::Jpeg;
    }
    if (extension == ".png") {
        return ImageCodec::Png;
    }
    return ImageCodec::Unsupported;
}

// ---------------------------------------------------------------------------
// libjpeg plumbing

// libjpeg reports fatal errors through a callback that must not return. It
// formats the message and long-jumps back to the guarded call; only C frames
// lie between, so no destructor is skipped.
struct JpegErrorHook {
    jpeg_error_mgr manager;  // first, so the library's pointer converts back
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpegFatalError(j_common_ptr cinfo) {
    auto* hook = reinterpret_cast<JpegErrorHook*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, hook->message);
    std::longjmp(hook->jump, 1);
}

jpeg_error_mgr* installJpegErrorHook(JpegErrorHook& hook) {
    jpeg_std_error(&hook.manager);
    hook.manager.error_exit = jpegFatalError;
    hook.message[0] = '\0';
    return &hook.manager;
}

// Runs body with the jump point set; false when libjpeg raised a fatal error.
// body must hold no object with a destructor, since a long jump skips it.
template <typename Body>
bool guardedJpegCall(JpegErrorHook& hook, Body&& body) {
    if (setjmp(hook.jump) != 0) {
        return false;
    }
    body();
    return true;
}

struct DecompressGuard {
    jpeg_decompress_struct* cinfo;
    ~DecompressGuard() { jpeg_destroy_decompress(cinfo); }
};

struct CompressGuard {
    jpeg_compress_struct* cinfo;
    ~CompressGuard() { jpeg_destroy_compress(cinfo); }
};

// The size of an open regular file; nothing for a pipe or a device, whose
// size says nothing about what can still be read.
std::optional<std::uint64_t> regularFileSize(std::FILE* file) {
    struct stat status {};
    if (::fstat(::fileno(file), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.st_size);
}

// Whether a Huffman-coded JPEG of fileBytes can hold a width × height image.
// Every 8 × 8 block of the full-resolution component costs at least one bit:
// its DC difference is a Huffman code, and no code is shorter than a bit
// (progressive end-of-band runs shorten only the AC part). A shorter file is
// truncated or forged, and libjpeg would still decode it, filling in what is
// missing, for as long as the declared size takes: a 709-byte file declaring
// 65000 × 65000 pixels ran for minutes. Real files are far above the bound
// (a 12 MP photograph needs 23 KB by it and takes megabytes). Arithmetic
// coding has no such floor (a flat area costs far less than a bit per
// block), so those files are held by the pixel limit alone.
bool jpegFileCanHoldImage(std::uint64_t fileBytes, std::uint64_t width, std::uint64_t height) {
    const std::uint64_t blocks = ((width + 7) / 8) * ((height + 7) / 8);
    return blocks / 8 <= fileBytes;
}

// Whether a PNG of fileBytes can hold a width × height image of
// bitsPerPixel as stored. Deflate expands at most 1032-fold (a 258-byte
// match coded in two bits), so the compressed pixel data, and with it the
// file, is at least the raw pixel bytes / 1032. Called once the pixel limit
// holds, so the product cannot wrap (at most 2^30 pixels × 64 bits).
bool pngFileCanHoldImage(std::uint64_t fileBytes, std::uint64_t width, std::uint64_t height,
                         std::uint64_t bitsPerPixel) {
    constexpr std::uint64_t kDeflateMaxExpansion = 1032;
    return width * height * bitsPerPixel / (8 * kDeflateMaxExpansion) <= fileBytes;
}

// Sizes beyond JDIMENSION saturate so that libjpeg refuses them with its own
// message instead of silently writing a truncated size.
JDIMENSION jpegDimension(std::size_t value) {
    return static_cast<JDIMENSION>(std::min<std::size_t>(value, std::numeric_limits<JDIMENSION>::max()));
}

// ---------------------------------------------------------------------------
// libpng plumbing

template <typename Body>
bool guardedPngCall(png_structp png, Body&& body) {
    // png_jmpbuf installs longjmp as the library's jump function.
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    body();
    return true;
}

struct PngReadGuard {
    png_structp png;
    png_infop info;
    ~PngReadGuard() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct PngWriteGuard {
    png_structp png;
    png_infop info;
    ~PngWriteGuard() { png_destroy_write_struct(&png, &info); }
};

png_uint_32 pngDimension(std::size_t value) {
    return static_cast<png_uint_32>(std::min<std::size_t>(value, std::numeric_limits<png_uint_32>::max()));
}

// ---------------------------------------------------------------------------
// EXIF payload writing (little-endian TIFF)

constexpr std::uint16_t kTagMake = 0x010F;
constexpr std::uint16_t kTagModel = 0x0110;
constexpr std::uint16_t kTagOrientation = 0x0112;
constexpr std::uint16_t kTagExifIfdPointer = 0x8769;
constexpr std::uint16_t kTagFocalLength = 0x920A;
constexpr std::uint16_t kTagFocalPlaneXResolution = 0xA20E;
constexpr std::uint16_t kTagFocalPlaneYResolution = 0xA20F;
constexpr std::uint16_t kTagFocalPlaneResolutionUnit = 0xA210;
constexpr std::uint16_t kTagFocalLengthIn35mmFilm = 0xA405;

constexpr std::uint16_t kTypeByte = 1;
constexpr std::uint16_t kTypeAscii = 2;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeRational = 5;
constexpr std::uint16_t kTypeSByte = 6;
constexpr std::uint16_t kTypeUndefined = 7;
constexpr std::uint16_t kTypeSShort = 8;
constexpr std::uint16_t kTypeSLong = 9;
constexpr std::uint16_t kTypeSRational = 10;

constexpr std::size_t kMaxExifTextBytes = 4095;
constexpr std::size_t kExifHeaderBytes = 6;
constexpr std::array<std::uint8_t, kExifHeaderBytes> kExifHeader = {'E', 'x', 'i', 'f', 0, 0};

void appendU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFFU));
    out.push_back(static_cast<std::uint8_t>(value >> 8U));
}

void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (unsigned shift = 0; shift < 32U; shift += 8U) {
        out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFFU));
    }
}

std::string_view exifText(const std::optional<std::string>& value) {
    if (!value.has_value()) {
        return {};
    }
    std::string_view text(*value);
    text = text.substr(0, text.find('\0'));
    return text.substr(0, std::min(text.size(), kMaxExifTextBytes));
}

struct AsciiEntry {
    std::uint16_t tag;
    std::string_view text;
    bool inlineValue() const { return text.size() + 1U <= 4U; }
    std::uint32_t count() const { return static_cast<std::uint32_t>(text.size() + 1U); }
};

// ---------------------------------------------------------------------------
// EXIF reading

class TiffBytes {
public:
    TiffBytes(std::span<const std::uint8_t> bytes, bool little_endian) : bytes_(bytes), little_(little_endian) {}

    std::optional<std::uint16_t> u16(std::uint64_t pos) const {
        if (!fits(pos, 2)) {
            return std::nullopt;
        }
        const auto a = static_cast<std::uint16_t>(bytes_[pos]);
        const auto b = static_cast<std::uint16_t>(bytes_[pos + 1]);
        return static_cast<std::uint16_t>(little_ ? (a | (b << 8U)) : ((a << 8U) | b));
    }

    std::optional<std::uint32_t> u32(std::uint64_t pos) const {
        if (!fits(pos, 4)) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (std::uint64_t i = 0; i < 4; ++i) {
            const std::uint32_t byte = bytes_[pos + (little_ ? 3 - i : i)];
            value = (value << 8U) | byte;
        }
        return value;
    }

    bool fits(std::uint64_t pos, std::uint64_t length) const {
        return pos <= bytes_.size() && length <= bytes_.size() - pos;
    }

    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    std::span<const std::uint8_t> bytes_;
    bool little_;
};

struct TiffEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::uint64_t value_pos = 0;  // absolute position of the first value
    std::uint64_t byte_count = 0;
};

std::uint64_t tiffTypeSize(std::uint16_t type) {
    switch (type) {
        case kTypeByte:
        case kTypeAscii:
        case kTypeSByte:
        case kTypeUndefined:
            return 1;
        case kTypeShort:
        case kTypeSShort:
            return 2;
        case kTypeLong:
        case kTypeSLong:
            return 4;
        case kTypeRational:
        case kTypeSRational:
            return 8;
        default:
            return 0;
    }
}

std::optional<TiffEntry> readTiffEntry(const TiffBytes& tiff, std::uint64_t tiff_start, std::uint64_t entry_pos) {
    const auto tag = tiff.u16(entry_pos);
    const auto type = tiff.u16(entry_pos + 2);
    const auto count = tiff.u32(entry_pos + 4);
    if (!tag || !type || !count) {
        return std::nullopt;
    }
    const std::uint64_t size = tiffTypeSize(*type);
    if (size == 0) {
        return std::nullopt;
    }
    TiffEntry entry;
    entry.tag = *tag;
    entry.type = *type;
    entry.count = *count;
    entry.byte_count = static_cast<std::uint64_t>(*count) * size;
    if (entry.byte_count <= 4) {
        entry.value_pos = entry_pos + 8;
    } else {
        const auto offset = tiff.u32(entry_pos + 8);
        if (!offset) {
            return std::nullopt;
        }
        entry.value_pos = tiff_start + *offset;
    }
    if (!tiff.fits(entry.value_pos, entry.byte_count)) {
        return std::nullopt;
    }
    return entry;
}

std::optional<std::string> entryText(const TiffBytes& tiff, const TiffEntry& entry) {
    if (entry.type != kTypeAscii || entry.count < 1) {
        return std::nullopt;
    }
    const auto bytes = tiff.bytes().subspan(entry.value_pos, entry.count);
    std::size_t end = bytes.size();
    while (end > 0 && (bytes[end - 1] == 0 || std::isspace(bytes[end - 1]) != 0)) {
        --end;
    }
    std::size_t begin = 0;
    while (begin < end && std::isspace(bytes[begin]) != 0) {
        ++begin;
    }
    if (begin == end) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(bytes.data()) + begin, end - begin);
}

std::optional<std::uint32_t> entryUnsigned(const TiffBytes& tiff, const TiffEntry& entry) {
    if (entry.count < 1) {
        return std::nullopt;
    }
    if (entry.type == kTypeShort) {
        return tiff.u16(entry.value_pos);
    }
    if (entry.type == kTypeLong) {
        return tiff.u32(entry.value_pos);
    }
    return std::nullopt;
}

std::optional<double> entryRational(const TiffBytes& tiff, const TiffEntry& entry) {
    if ((entry.type != kTypeRational && entry.type != kTypeSRational) || entry.count < 1 || entry.byte_count < 8) {
        return std::nullopt;
    }
    const auto numerator = tiff.u32(entry.value_pos);
    const auto denominator = tiff.u32(entry.value_pos + 4);
    if (!numerator || !denominator || *denominator == 0) {
        return std::nullopt;
    }
    if (entry.type == kTypeSRational) {
        return static_cast<double>(static_cast<std::int32_t>(*numerator)) /
               static_cast<double>(static_cast<std::int32_t>(*denominator));
    }
    return static_cast<double>(*numerator) / static_cast<double>(*denominator);
}

std::optional<double> pixelsPerMillimetre(const std::optional<double>& resolution,
                                          const std::optional<std::uint32_t>& unit) {
    if (!resolution || !std::isfinite(*resolution) || *resolution <= 0.0 || !unit) {
        return std::nullopt;
    }
    switch (*unit) {
        case 2:
            return *resolution / 25.4;
        case 3:
            return *resolution / 10.0;
        case 4:
            return *resolution;
        default:
            return std::nullopt;
    }
}

// The TIFF structure of an EXIF segment whose TIFF header starts at
// tiff_start; whatever can be read goes into metadata.
void readExifTiff(std::span<const std::uint8_t> bytes, std::size_t tiff_start, ImageMetadata& metadata) {
    if (tiff_start > bytes.size() || bytes.size() - tiff_start < 2) {
        return;
    }
    const std::uint8_t first = bytes[tiff_start];
    const std::uint8_t second = bytes[tiff_start + 1];
    bool little_endian = false;
    if (first == 'I' && second == 'I') {
        little_endian = true;
    } else if (first == 'M' && second == 'M') {
        little_endian = false;
    } else {
        return;
    }
    const TiffBytes tiff(bytes, little_endian);
    const auto magic = tiff.u16(tiff_start + 2);
    const auto ifd0 = tiff.u32(tiff_start + 4);
    if (!magic || *magic != 42 || !ifd0) {
        return;
    }

    std::optional<std::uint32_t> exif_ifd_offset;
    std::optional<double> x_resolution;
    std::optional<double> y_resolution;
    std::optional<std::uint32_t> resolution_unit;
    parseExifIfd(bytes, tiff_start, *ifd0, little_endian, &metadata, &exif_ifd_offset, &x_resolution, &y_resolution,
                 &resolution_unit);
    if (exif_ifd_offset) {
        const std::uint32_t exif_ifd = *exif_ifd_offset;
        parseExifIfd(bytes, tiff_start, exif_ifd, little_endian, &metadata, &exif_ifd_offset, &x_resolution,
                     &y_resolution, &resolution_unit);
    }
    metadata.focal_plane_x_pixels_per_mm = pixelsPerMillimetre(x_resolution, resolution_unit);
    metadata.focal_plane_y_pixels_per_mm = pixelsPerMillimetre(y_resolution, resolution_unit);
}

}  // namespace

// ---------------------------------------------------------------------------
// Files and dispatch

std::string lowercaseExtension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return extension;
}

FileHandle openFile(const std::filesystem::path& path, const char* mode) {
    std::FILE* file = std::fopen(path.string().c_str(), mode);
    RASSERT(file != nullptr, "failed to open image file: ", path.native());
    return FileHandle(file);
}

std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    RASSERT(stream.is_open(), "failed to open image bytes");
    stream.seekg(0, std::ios::end);
    const std::streamoff size = stream.tellg();
    RASSERT(size >= 0, "failed to determine image byte size");
    stream.seekg(0, std::ios::beg);
    if (size == 0) {
        return {};
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    RASSERT(stream.good(), "failed to read image bytes");
    return bytes;
}

Image readImage(const std::filesystem::path& path, const ImageReadOptions& options) {
    RASSERT(std::filesystem::exists(path), "image file does not exist: ", path.native());
    switch (codecForExtension(lowercaseExtension(path))) {
        case ImageCodec::Jpeg:
            if (options.prefer_nvjpeg_gray_for_jpeg) {
                RASSERT(!(options.prefer_nvjpeg_gray_for_jpeg && options.prepare_jpeg_gray_for_gpu),
                        "nvJPEG and prepared JPEG Gray8 modes are mutually exclusive");
                if (options.requested_format != PixelFormat::Gray8) {
                    return readJpeg(path, options.requested_format);
                }
                // The GPU decoder is not part of this build yet.
                RASSERT(false, "nvJPEG gray decoding is not available");
            }
            if (options.prepare_jpeg_gray_for_gpu) {
                RASSERT(options.requested_format == PixelFormat::Gray8, "prepared JPEG mode only supports Gray8 output");
                // The in-memory transcoding it needs is not part of this build yet.
                RASSERT(false, "prepared JPEG Gray8 mode is not available");
            }
            return readJpeg(path, options.requested_format);
        case ImageCodec::Png:
            return readPng(path, options.requested_format);
        case ImageCodec::Unsupported:
            break;
    }
    RASSERT(false, "unsupported image file extension: ", path.native());
}

void writeImage(const std::filesystem::path& path, const Image& image, const ImageWriteOptions& options) {
    RASSERT(image.width() > 0 && image.height() > 0, "cannot write empty image");
    switch (codecForExtension(lowercaseExtension(path))) {
        case ImageCodec::Jpeg:
            RASSERT(options.jpeg_quality >= 1 && options.jpeg_quality <= 100, options.jpeg_quality);
            writeJpeg(path, image, options.jpeg_quality, options.exif_metadata);
            return;
        case ImageCodec::Png:
            writePng(path, image);
            return;
        case ImageCodec::Unsupported:
            break;
    }
    RASSERT(false, "unsupported image file extension: ", path.native());
}

// ---------------------------------------------------------------------------
// JPEG

Image readJpeg(const std::filesystem::path& path, PixelFormat requested_format) {
    RASSERT(requested_format == PixelFormat::Rgb8 || requested_format == PixelFormat::Gray8,
            "JPEG reader supports RGB8 or Gray8 output");
    FileHandle file = openFile(path, "rb");
    jpeg_decompress_struct cinfo{};
    JpegErrorHook hook{};
    cinfo.err = installJpegErrorHook(hook);
    const DecompressGuard guard{&cinfo};

    const bool headerRead = guardedJpegCall(hook, [&] {
        jpeg_create_decompress(&cinfo);
        jpeg_stdio_src(&cinfo, file.get());
        jpeg_read_header(&cinfo, TRUE);
    });
    if (!headerRead) {
        RASSERT(false, hook.message);
    }
    // The declared size is checked before libjpeg sets up its buffers (a
    // progressive file gets a whole-image coefficient buffer there) and
    // before the image is allocated.
    const std::uint64_t width = cinfo.image_width;
    const std::uint64_t height = cinfo.image_height;
    RASSERT(base::image::decodedPixelCountWithinLimit(width, height), "image is too large to decode", width, height,
            path.native());
    const std::optional<std::uint64_t> fileBytes = regularFileSize(file.get());
    RASSERT(cinfo.arith_code || !fileBytes || jpegFileCanHoldImage(*fileBytes, width, height),
            "JPEG file is too short for its declared size", width, height, fileBytes.value_or(0), path.native());

    const bool started = guardedJpegCall(hook, [&] {
        cinfo.out_color_space = requested_format == PixelFormat::Gray8 ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_start_decompress(&cinfo);
    });
    if (!started) {
        RASSERT(false, hook.message);
    }

    Image image(cinfo.output_width, cinfo.output_height, requested_format);
    std::uint8_t* const pixels = image.data();
    const std::size_t row_bytes = image.rowBytes();
    const bool finished = guardedJpegCall(hook, [&] {
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = pixels + static_cast<std::size_t>(cinfo.output_scanline) * row_bytes;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
    });
    if (!finished) {
        RASSERT(false, hook.message);
    }
    return image;
}

void writeJpeg(const std::filesystem::path& path,
               const Image& image,
               int quality,
               const std::optional<ImageMetadata>& metadata) {
    RASSERT(image.format() == PixelFormat::Rgb8 || image.format() == PixelFormat::Gray8,
            "JPEG writer supports RGB8 or Gray8 input");
    FileHandle file = openFile(path, "wb");
    jpeg_compress_struct cinfo{};
    JpegErrorHook hook{};
    cinfo.err = installJpegErrorHook(hook);
    const CompressGuard guard{&cinfo};

    const bool rgb = image.format() == PixelFormat::Rgb8;
    const bool started = guardedJpegCall(hook, [&] {
        jpeg_create_compress(&cinfo);
        jpeg_stdio_dest(&cinfo, file.get());
        cinfo.image_width = jpegDimension(image.width());
        cinfo.image_height = jpegDimension(image.height());
        cinfo.input_components = rgb ? 3 : 1;
        cinfo.in_color_space = rgb ? JCS_RGB : JCS_GRAYSCALE;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, quality, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
    });
    if (!started) {
        RASSERT(false, hook.message);
    }

    std::vector<std::uint8_t> payload;
    if (metadata.has_value()) {
        payload = makeExifPayload(*metadata);
    }
    // libjpeg takes non-const rows but only reads them.
    std::uint8_t* const pixels = const_cast<std::uint8_t*>(image.data());
    const std::size_t row_bytes = image.rowBytes();
    const std::uint8_t* const payload_data = payload.data();
    const auto payload_size = static_cast<unsigned int>(payload.size());
    const bool finished = guardedJpegCall(hook, [&] {
        if (payload_size > 0) {
            jpeg_write_marker(&cinfo, JPEG_APP0 + 1, payload_data, payload_size);
        }
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row = pixels + static_cast<std::size_t>(cinfo.next_scanline) * row_bytes;
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
    });
    if (!finished) {
        RASSERT(false, hook.message);
    }

    // A write error that only shows when the buffered tail reaches the disk
    // must not pass as success.
    const bool flushed = std::fflush(file.get()) == 0 && std::ferror(file.get()) == 0;
    const bool closed = std::fclose(file.release()) == 0;
    RASSERT(flushed && closed, "failed to write image file: ", path.native());
}

// ---------------------------------------------------------------------------
// PNG

Image readPng(const std::filesystem::path& path, PixelFormat requested_format) {
    RASSERT(requested_format == PixelFormat::Rgb8 || requested_format == PixelFormat::Rgba8 ||
                requested_format == PixelFormat::Gray8,
            "PNG reader supports RGB8, RGBA8, or Gray8 output");
    FileHandle file = openFile(path, "rb");
    std::array<png_byte, 8> signature{};
    RASSERT(std::fread(signature.data(), 1, signature.size(), file.get()) == signature.size(),
            "failed to read PNG signature");
    RASSERT(png_sig_cmp(signature.data(), 0, signature.size()) == 0, "invalid PNG signature");

    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    RASSERT(png != nullptr, "failed to create PNG reader");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        RASSERT(false, "failed to create PNG info");
    }
    const PngReadGuard guard{png, info};

    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 0;
    int color_type = 0;
    std::uint64_t stored_bits_per_pixel = 0;
    const bool headerRead = guardedPngCall(png, [&] {
        png_init_io(png, file.get());
        png_set_sig_bytes(png, 8);
        png_read_info(png, info);
        png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, nullptr, nullptr, nullptr);
        // Before any transformation: the layout as the file stores it.
        stored_bits_per_pixel = static_cast<std::uint64_t>(bit_depth) * png_get_channels(png, info);
    });
    if (!headerRead) {
        RASSERT(false, "PNG read failed");
    }
    // Checked before libpng allocates its row buffers and before the image
    // is allocated.
    RASSERT(base::image::decodedPixelCountWithinLimit(width, height), "image is too large to decode", width, height,
            path.native());
    const std::optional<std::uint64_t> fileBytes = regularFileSize(file.get());
    RASSERT(!fileBytes || pngFileCanHoldImage(*fileBytes, width, height, stored_bits_per_pixel),
            "PNG file is too short for its declared size", width, height, fileBytes.value_or(0), path.native());

    const bool prepared = guardedPngCall(png, [&] {
        if (bit_depth == 16) {
            png_set_strip_16(png);
        }
        if (color_type == PNG_COLOR_TYPE_PALETTE) {
            png_set_palette_to_rgb(png);
        }
        if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) {
            png_set_expand_gray_1_2_4_to_8(png);
        }
        if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
            png_set_tRNS_to_alpha(png);
        }
        switch (requested_format) {
            case PixelFormat::Gray8:
                png_set_rgb_to_gray_fixed(png, 1, -1, -1);
                png_set_strip_alpha(png);
                break;
            case PixelFormat::Rgb8:
                png_set_gray_to_rgb(png);
                png_set_strip_alpha(png);
                break;
            default:
                png_set_gray_to_rgb(png);
                png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
                break;
        }
        // Interlaced files are read whole; asking for it explicitly keeps
        // libpng from warning about it.
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
    });
    if (!prepared) {
        RASSERT(false, "PNG read failed");
    }

    Image image(width, height, requested_format);
    const std::size_t row_bytes = image.rowBytes();
    // The transformations above must yield exactly the requested layout;
    // anything else would make libpng write past the rows.
    RASSERT(png_get_rowbytes(png, info) == row_bytes, "PNG row size does not match the requested format");
    std::vector<png_bytep> rows(image.height());
    for (std::size_t y = 0; y < rows.size(); ++y) {
        rows[y] = image.data() + y * row_bytes;
    }
    png_bytepp const row_pointers = rows.data();
    const bool finished = guardedPngCall(png, [&] {
        png_read_image(png, row_pointers);
        png_read_end(png, nullptr);
    });
    if (!finished) {
        RASSERT(false, "PNG read failed");
    }
    return image;
}

void writePng(const std::filesystem::path& path, const Image& image) {
    RASSERT(image.format() == PixelFormat::Rgb8 || image.format() == PixelFormat::Rgba8 ||
                image.format() == PixelFormat::Gray8,
            "PNG writer supports RGB8, RGBA8, or Gray8 input");
    FileHandle file = openFile(path, "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    RASSERT(png != nullptr, "failed to create PNG writer");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        RASSERT(false, "failed to create PNG info");
    }
    const PngWriteGuard guard{png, info};

    int color_type = PNG_COLOR_TYPE_GRAY;
    if (image.format() == PixelFormat::Rgb8) {
        color_type = PNG_COLOR_TYPE_RGB;
    } else if (image.format() == PixelFormat::Rgba8) {
        color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    }
    std::vector<png_bytep> rows(image.height());
    const std::size_t row_bytes = image.rowBytes();
    // libpng takes non-const rows but only reads them.
    std::uint8_t* const pixels = const_cast<std::uint8_t*>(image.data());
    for (std::size_t y = 0; y < rows.size(); ++y) {
        rows[y] = pixels + y * row_bytes;
    }
    png_bytepp const row_pointers = rows.data();
    const png_uint_32 width = pngDimension(image.width());
    const png_uint_32 height = pngDimension(image.height());
    const bool written = guardedPngCall(png, [&] {
        png_init_io(png, file.get());
        png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        png_write_image(png, row_pointers);
        png_write_end(png, nullptr);
    });
    if (!written) {
        RASSERT(false, "PNG write failed");
    }

    // libpng leaves the tail in the stdio buffer; a failure to get it to disk
    // must not pass as success.
    const bool flushed = std::fflush(file.get()) == 0 && std::ferror(file.get()) == 0;
    const bool closed = std::fclose(file.release()) == 0;
    RASSERT(flushed && closed, "failed to write image file: ", path.native());
}

// ---------------------------------------------------------------------------
// EXIF

std::vector<std::uint8_t> makeExifPayload(const ImageMetadata& metadata) {
    std::vector<AsciiEntry> texts;
    if (const auto make = exifText(metadata.make); !make.empty()) {
        texts.push_back({kTagMake, make});
    }
    if (const auto model = exifText(metadata.model); !model.empty()) {
        texts.push_back({kTagModel, model});
    }
    const std::optional<double>& focal = metadata.focal_length_mm;
    const bool write_focal = focal.has_value() && std::isfinite(*focal) && *focal > 0.0 && *focal >= 0.0000005 &&
                             *focal <= 4294967295.0;
    const std::optional<double>& focal35 = metadata.focal_length_35mm;
    const bool write_focal35 = focal35.has_value() && std::isfinite(*focal35) && *focal35 > 0.0 && *focal35 <= 65535.0;
    const std::size_t exif_entries = (write_focal ? 1U : 0U) + (write_focal35 ? 1U : 0U);
    const std::size_t ifd0_entries = texts.size() + (exif_entries > 0 ? 1U : 0U);
    if (ifd0_entries == 0) {
        return {};
    }

    // Layout in TIFF offsets (counted from the byte-order mark).
    std::size_t texts_end = 8 + 2 + 12 * ifd0_entries + 4;
    std::vector<std::uint32_t> text_offsets;
    for (const AsciiEntry& entry : texts) {
        text_offsets.push_back(static_cast<std::uint32_t>(texts_end));
        if (!entry.inlineValue()) {
            texts_end += entry.count();
        }
    }
    const std::size_t exif_ifd = texts_end + (texts_end % 2U);
    const std::size_t exif_ifd_end = exif_ifd + 2 + 12 * exif_entries + 4;
    const std::size_t rational = exif_ifd_end;
    std::size_t dataOffset = exif_ifd;
    if (write_focal) {
        dataOffset = rational + 8;
    } else if (write_focal35) {
        dataOffset = exif_ifd_end;
    }

    std::vector<std::uint8_t> payload;
    payload.reserve(kExifHeaderBytes + dataOffset);
    payload.insert(payload.end(), kExifHeader.begin(), kExifHeader.end());
    payload.push_back('I');
    payload.push_back('I');
    appendU16(payload, 42);
    appendU32(payload, 8);
    appendU16(payload, static_cast<std::uint16_t>(ifd0_entries));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const AsciiEntry& entry = texts[i];
        appendU16(payload, entry.tag);
        appendU16(payload, kTypeAscii);
        appendU32(payload, entry.count());
        if (entry.inlineValue()) {
            std::array<std::uint8_t, 4> value{};
            std::memcpy(value.data(), entry.text.data(), entry.text.size());
            payload.insert(payload.end(), value.begin(), value.end());
        } else {
            appendU32(payload, text_offsets[i]);
        }
    }
    if (exif_entries > 0) {
        appendU16(payload, kTagExifIfdPointer);
        appendU16(payload, kTypeLong);
        appendU32(payload, 1);
        appendU32(payload, static_cast<std::uint32_t>(exif_ifd));
    }
    appendU32(payload, 0);
    for (const AsciiEntry& entry : texts) {
        if (!entry.inlineValue()) {
            payload.insert(payload.end(), entry.text.begin(), entry.text.end());
            payload.push_back(0);
        }
    }
    if ((payload.size() - kExifHeaderBytes) % 2U != 0) {
        payload.push_back(0);
    }
    if (exif_entries > 0) {
        appendU16(payload, static_cast<std::uint16_t>(exif_entries));
        if (write_focal) {
            appendU16(payload, kTagFocalLength);
            appendU16(payload, kTypeRational);
            appendU32(payload, 1);
            appendU32(payload, static_cast<std::uint32_t>(rational));
        }
        if (write_focal35) {
            appendU16(payload, kTagFocalLengthIn35mmFilm);
            appendU16(payload, kTypeShort);
            appendU32(payload, 1);
            appendU16(payload, static_cast<std::uint16_t>(std::llround(*focal35)));
            appendU16(payload, 0);
        }
        appendU32(payload, 0);
    }
    if (write_focal) {
        const double f = *focal;
        std::uint32_t denominator = 1;
        double scaled = f;
        if (f <= 4294.967295) {
            denominator = 1000000;
            scaled = f * 1000000.0;
        } else {
            const double q = std::floor(4294967295.0 / f);
            if (q > 1.0) {
                denominator = static_cast<std::uint32_t>(q);
                scaled = f * q;
            }
        }
        RASSERT(scaled > 0.0 && std::llround(scaled) <= std::numeric_limits<std::uint32_t>::max(), f, denominator,
                scaled);
        appendU32(payload, static_cast<std::uint32_t>(std::llround(scaled)));
        appendU32(payload, denominator);
    }
    RASSERT(payload.size() <= 65533U && payload.size() == 6U + dataOffset, payload.size(), dataOffset);
    return payload;
}

void parseExifIfd(std::span<const std::uint8_t> bytes,
                  std::size_t tiff_start,
                  std::uint64_t ifd_offset,
                  bool little_endian,
                  ImageMetadata* metadata,
                  std::optional<std::uint32_t>* exif_ifd_offset,
                  std::optional<double>* focal_plane_x_resolution,
                  std::optional<double>* focal_plane_y_resolution,
                  std::optional<std::uint32_t>* focal_plane_resolution_unit) {
    RASSERT(metadata != nullptr && exif_ifd_offset != nullptr && focal_plane_x_resolution != nullptr &&
                focal_plane_y_resolution != nullptr && focal_plane_resolution_unit != nullptr,
            "EXIF parse output pointer is null");
    const TiffBytes tiff(bytes, little_endian);
    const std::uint64_t ifd_pos = static_cast<std::uint64_t>(tiff_start) + ifd_offset;
    const auto count = tiff.u16(ifd_pos);
    if (!count || *count == 0) {
        return;
    }
    for (std::uint64_t i = 0; i < *count; ++i) {
        const std::uint64_t entry_pos = ifd_pos + 2 + 12 * i;
        if (!tiff.fits(entry_pos, 2)) {
            break;  // every later entry lies further out
        }
        const auto entry = readTiffEntry(tiff, tiff_start, entry_pos);
        if (!entry) {
            continue;
        }
        switch (entry->tag) {
            case kTagMake:
                metadata->make = entryText(tiff, *entry);
                break;
            case kTagModel:
                metadata->model = entryText(tiff, *entry);
                break;
            case kTagOrientation:
                if (const auto value = entryUnsigned(tiff, *entry)) {
                    metadata->orientation = *value;
                }
                break;
            case kTagExifIfdPointer:
                *exif_ifd_offset = entryUnsigned(tiff, *entry);
                break;
            case kTagFocalLength:
                metadata->focal_length_mm = entryRational(tiff, *entry);
                break;
            case kTagFocalPlaneXResolution:
                *focal_plane_x_resolution = entryRational(tiff, *entry);
                break;
            case kTagFocalPlaneYResolution:
                *focal_plane_y_resolution = entryRational(tiff, *entry);
                break;
            case kTagFocalPlaneResolutionUnit:
                if (const auto value = entryUnsigned(tiff, *entry)) {
                    *focal_plane_resolution_unit = *value;
                }
                break;
            case kTagFocalLengthIn35mmFilm:
                if (const auto value = entryUnsigned(tiff, *entry)) {
                    metadata->focal_length_35mm = static_cast<double>(*value);
                }
                break;
            default:
                break;
        }
    }
}

ImageMetadata readImageMetadata(const std::filesystem::path& path) {
    RASSERT(std::filesystem::exists(path), "metadata image file does not exist");
    ImageMetadata metadata;
    const std::string extension = lowercaseExtension(path);
    if (extension != ".jpg" && extension != ".jpeg") {
        return metadata;
    }
    const std::vector<std::uint8_t> bytes = readFileBytes(path);
    const std::size_t size = bytes.size();
    if (size < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) {
        return metadata;
    }
    std::size_t pos = 2;
    while (size - pos >= 4 && bytes[pos] == 0xFF) {
        std::size_t p = pos + 1;
        while (p < size && bytes[p] == 0xFF) {
            ++p;
        }
        if (p >= size) {
            break;
        }
        const std::uint8_t code = bytes[p++];
        if (code == 0xD9 || code == 0xDA) {
            break;
        }
        if ((code >= 0xD0 && code <= 0xD7) || code == 0x01) {
            pos = p;
            continue;
        }
        if (size - p < 2) {
            break;
        }
        const std::size_t length = (static_cast<std::size_t>(bytes[p]) << 8U) | bytes[p + 1];
        if (length < 2 || length > size - p) {
            break;
        }
        const std::size_t body = p + 2;
        const std::size_t body_length = length - 2;
        if (code == 0xE1 && body_length > 13 &&
            std::equal(kExifHeader.begin(), kExifHeader.end(), bytes.begin() + static_cast<std::ptrdiff_t>(body))) {
            readExifTiff(bytes, body + kExifHeaderBytes, metadata);
            break;
        }
        pos = p + length;
    }
    return metadata;
}

}  // namespace kestrivan::io
