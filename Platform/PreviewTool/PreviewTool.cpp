// zarvo-preview <photo|movie|pdf> <file>: writes a 256 by 256 JPEG preview of the file to
// standard output and exits 0, or exits 1 without output when no preview can be made.
// zarvo-preview movie-link <http(s) URL>: the same for a movie read over HTTP.

#include "Platform/Previews/Previews.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <vips/vips8>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The tool's allocations live until it exits; leak reports would only hide its answer.
extern "C" const char* __asan_default_options() {
    // A build with AddressSanitizer looks this function up by name at start; other builds never
    // call it.
    return "detect_leaks=0";
}

namespace {

using vips::VImage;
// Edge of the finished square, in pixels.
constexpr int side = 256;
// Size the sources are first brought down to: both edges for photos and movie frames, the width
// for PDF pages. It is twice the finished edge, so squared() still has detail to work with.
constexpr int sourceLimit = 512;

// Runs before a library touches the input. Soft and hard limits are equal, so the process can't
// raise them again later.
void limitResources() {
    // A broken file must not take the machine with it.
    struct rlimit cpu {
        // Seconds of processor time, not of waiting: a stalled download doesn't count here and is
        // left to the caller's time limit.
        60, 60
    };
    setrlimit(RLIMIT_CPU, &cpu);
#if !defined(__SANITIZE_ADDRESS__)
    // 2 GiB of address space. AddressSanitizer reserves far more than that for its shadow memory,
    // so its builds go without this limit.
    struct rlimit memory {
        2ULL << 30, 2ULL << 30
    };
    setrlimit(RLIMIT_AS, &memory);
#endif
}

// Makes the picture cover the whole square, cutting what sticks out.
VImage squared(VImage image, bool keepTop) {
    // JPEG has no transparency, so see-through parts are laid over black.
    if (image.has_alpha())
        image = image.flatten(VImage::option()->set("background", std::vector<double>{0, 0, 0}));
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    // The larger of the two ratios makes the shorter edge reach 256 and lets the longer one
    // overhang. For 512 by 384 they are 0.5 and 0.667, so the picture becomes 341 by 256 and the
    // next step cuts the width to 256. A picture smaller than the square is enlarged here.
    const double scale = std::max(double(side) / image.width(), double(side) / image.height());
    image = image.resize(scale, VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
    // With keepTop a tall page loses its bottom and keeps its heading; otherwise both ends are cut
    // alike.
    image = image.gravity(keepTop ? VIPS_COMPASS_DIRECTION_NORTH : VIPS_COMPASS_DIRECTION_CENTRE, side, side);
    if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
    return image.cast(VIPS_FORMAT_UCHAR);
}

// libvips works lazily, so much of the decoding and scaling happens only during this save. Errors
// in a damaged picture can therefore surface here, as exceptions that main() catches.
std::string encode(const VImage& image) {
    VipsBlob* blob = image.jpegsave_buffer(VImage::option()->set("Q", 80)->set("strip", true));
    size_t length = 0;
    const void* data = vips_blob_get(blob, &length);
    // The bytes are copied out before the blob that owns them is released on the next line.
    std::string out(static_cast<const char*>(data), length);
    vips_area_unref(VIPS_AREA(blob));
    return out;
}

// Shrinks while loading, which is cheaper than decoding at full size, and only ever shrinks: 4000
// by 3000 becomes 512 by 384, while 100 by 50 stays as it is until squared() enlarges it.
std::optional<std::string> photo(const char* path) {
    VImage thumb = VImage::thumbnail(
        path, sourceLimit, VImage::option()->set("height", sourceLimit)->set("size", VIPS_SIZE_DOWN));
    return encode(squared(thumb, false));
}

std::optional<std::string> pdf(const char* path) {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    // A locked document needs a password, and there is nobody to ask for one.
    if (!doc || doc->is_locked()) return std::nullopt;
    if (doc->pages() < 1) return std::nullopt;
    std::unique_ptr<poppler::page> page(doc->create_page(0));
    if (!page) return std::nullopt;
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    // Written as negated comparisons so that a NaN size is turned away too.
    if (!(box.width() > 0) || !(box.height() > 0)) return std::nullopt;
    // Page sizes are in points, 72 to the inch, so this scale also gives the resolution to render
    // at. A page 612 points wide gets about 0.837, which is about 60 dpi, and 792 points of height
    // become 662 pixels.
    const double scale = double(sourceLimit) / box.width();
    const int width = static_cast<int>(box.width() * scale);
    const int height = static_cast<int>(box.height() * scale);
    // The width is fixed by the scale but the height follows the page's shape. A very long, narrow
    // page would need a huge bitmap, so anything over 10240 pixels high is refused.
    if (width < 1 || height < 1 || height > 20 * sourceLimit) return std::nullopt;
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
    renderer.set_paper_color(0xffffffff);
    renderer.set_image_format(poppler::image::format_bgr24);
    poppler::image picture =
        renderer.render_page(page.get(), 72.0 * scale, 72.0 * scale, 0, 0, width, height);
    if (!picture.is_valid() || picture.width() < 1 || picture.height() < 1) return std::nullopt;
    std::vector<unsigned char> rgb(static_cast<size_t>(picture.width()) * picture.height() * 3);
    for (int y = 0; y < picture.height(); ++y) {
        // Rows may be padded, so each one is found through bytes_per_row() and not through the
        // width.
        const auto* row = reinterpret_cast<const unsigned char*>(picture.const_data()) +
                          size_t(y) * picture.bytes_per_row();
        for (int x = 0; x < picture.width(); ++x) {
            unsigned char* out = &rgb[(size_t(y) * picture.width() + x) * 3];
            // The renderer delivers blue, green, red; libvips expects red first.
            out[0] = row[x * 3 + 2];
            out[1] = row[x * 3 + 1];
            out[2] = row[x * 3 + 0];
        }
    }
    // The image refers to the pixels in rgb without copying them, so rgb must stay alive and
    // unchanged until encode() has returned.
    VImage image = VImage::new_from_memory(rgb.data(), rgb.size(), picture.width(), picture.height(), 3,
                                           VIPS_FORMAT_UCHAR);
    return encode(squared(image, true));
}

// The FFmpeg release functions take the address of a pointer in order to null it. These deleters
// pass their own copy, which lets unique_ptr release the objects on every early return below.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

std::optional<std::string> movie(const char* path, bool link) {
    // A file is read as a file and a link over HTTP only: a playlist inside either can't make
    // the tool reach anything else.
    AVDictionary* settings = nullptr;
    // The list also covers the layers beneath a protocol, so https needs tls and tcp named as
    // well.
    av_dict_set(&settings, "protocol_whitelist", link ? "http,https,tcp,tls,crypto" : "file", 0);
    AVFormatContext* raw = nullptr;
    const int opened = avformat_open_input(&raw, path, nullptr, &settings);
    // Opening leaves the entries it did not use in the dictionary, which has to be freed whether
    // or not it succeeded.
    av_dict_free(&settings);
    if (opened != 0) return std::nullopt;
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) return std::nullopt;
    const AVCodec* codec = nullptr;
    // Also picks the decoder, so a video stream that has none counts as no video.
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || codec == nullptr) return std::nullopt;
    AVStream* stream = format->streams[index];
    std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) return std::nullopt;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return std::nullopt;

    // Half the duration, at most one second in; an unknown duration means the start.
    double duration = 0;
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        duration = double(format->duration) / AV_TIME_BASE;
    if (!std::isfinite(duration)) duration = 0;
    // A 10 second movie is read at 1 second, one of 0.6 seconds at 0.3.
    const double at = std::clamp(duration / 2, 0.0, 1.0);
    if (at > 0) {
        const int64_t target =
            av_rescale_q(static_cast<int64_t>(at * AV_TIME_BASE), AV_TIME_BASE_Q, stream->time_base);
        // Seeking backward lands on a key frame at or before the target, where decoding can start;
        // the loop below then decodes forward to the wanted time. The flush drops decoder state
        // from the old position. If the seek fails, decoding goes on from where the file stands.
        if (av_seek_frame(format.get(), index, target, AVSEEK_FLAG_BACKWARD) >= 0)
            avcodec_flush_buffers(decoder.get());
    }
    // In the stream's own time base, so that it compares directly with frame timestamps: with a
    // base of 1/90000, one second is 90000.
    const int64_t wanted =
        av_rescale_q(static_cast<int64_t>(at * AV_TIME_BASE), AV_TIME_BASE_Q, stream->time_base);

    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVFrame, FrameFree> chosen;  // the latest frame, until one at or past the wanted time
    bool draining = false;
    // Asks the decoder for a frame first and feeds it a packet only when it wants more. Only
    // packets of the video stream count toward the limit, which bounds the work on a file whose
    // timestamps never reach the wanted time.
    for (int packets = 0; packets < 5000;) {
        const int got = avcodec_receive_frame(decoder.get(), frame.get());
        if (got == 0) {
            // The clone holds its own reference to the picture, so the frame can be reused for the
            // next one. If the movie ends early, the last frame decoded is still here.
            chosen.reset(av_frame_clone(frame.get()));
            const int64_t pts = frame->best_effort_timestamp;
            av_frame_unref(frame.get());
            // A frame without a timestamp can't be compared, so it is taken at once.
            if (pts == AV_NOPTS_VALUE || pts >= wanted) break;
            continue;
        }
        if (got == AVERROR_EOF) break;
        if (got != AVERROR(EAGAIN)) break;
        // Already draining and still asking for input: nothing more will come, and going on would
        // loop forever.
        if (draining) break;
        if (av_read_frame(format.get(), packet.get()) < 0) {
            draining = true;
            // An empty packet tells the decoder that the input has ended, so it hands out the
            // frames it still holds back.
            avcodec_send_packet(decoder.get(), nullptr);
            continue;
        }
        if (packet->stream_index == index) {
            ++packets;
            // The decoder has just asked for input, so there is room for the packet. One it
            // rejects is passed over and decoding continues with the next.
            avcodec_send_packet(decoder.get(), packet.get());
        }
        av_packet_unref(packet.get());
    }
    if (!chosen) return std::nullopt;

    const int w = chosen->width, h = chosen->height;
    if (w < 1 || h < 1) return std::nullopt;
    const double shrink = std::min(1.0, double(sourceLimit) / std::max(w, h));
    // Truncation could turn the short edge of an extreme shape into 0, hence the floor of 1. A
    // frame of 1024 by 576 becomes 512 by 288.
    const int outW = std::max(1, int(w * shrink)), outH = std::max(1, int(h * shrink));
    SwsContext* sws = sws_getContext(w, h, static_cast<AVPixelFormat>(chosen->format), outW, outH,
                                     AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (sws == nullptr) return std::nullopt;
    std::vector<unsigned char> rgb(size_t(outW) * outH * 3);
    uint8_t* planes[1] = {rgb.data()};
    int strides[1] = {outW * 3};
    sws_scale(sws, chosen->data, chosen->linesize, 0, h, planes, strides);
    sws_freeContext(sws);
    VImage image = VImage::new_from_memory(rgb.data(), rgb.size(), outW, outH, 3, VIPS_FORMAT_UCHAR);

    // The track's own rotation, as players show it.
    if (const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
        const double rotation = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
        // FFmpeg gives the angle counterclockwise, while the libvips turns are clockwise, hence
        // the minus sign. The mask folds negative turns into 0 to 3: -90 gives 1, and 90 gives -1,
        // which becomes 3.
        const int quarter = static_cast<int>(std::lround(-rotation / 90.0)) & 3;
        if (quarter == 1) image = image.rot90();
        if (quarter == 2) image = image.rot180();
        if (quarter == 3) image = image.rot270();
    }
    return encode(squared(image, false));
}

}  // namespace

// Exit code 2 means the call itself was wrong, 1 that no preview could be made or written.
int main(int argc, char** argv) {
    static const char usage[] =
        "usage: zarvo-preview <photo|movie|pdf> <file> | movie-link <url>\n"
        "Writes a square JPEG preview of the file (or of the movie at an http(s) link) to standard output.\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc != 3) {
        std::fputs(usage, stderr);
        return 2;
    }
    limitResources();
    av_log_set_level(AV_LOG_QUIET);
    if (VIPS_INIT(argv[0]) != 0) return 1;
    vips_concurrency_set(1);
    const std::string_view mode = argv[1];
    // Not a kind of its own: it selects movie() with the network protocols allowed.
    const bool link = mode == "movie-link";
    if (link) {
        const std::string_view url = argv[2];
        if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return 2;
    }
    const auto kind =
        link ? std::optional(zarvo::previews::Kind::movie) : zarvo::previews::kindFromName(mode);
    if (!kind) return 2;
    std::optional<std::string> jpeg;
    try {
        switch (*kind) {
            case zarvo::previews::Kind::photo:
                jpeg = photo(argv[2]);
                break;
            case zarvo::previews::Kind::movie:
                jpeg = movie(argv[2], link);
                break;
            case zarvo::previews::Kind::pdf:
                jpeg = pdf(argv[2]);
                break;
        }
    } catch (const std::exception&) {
        jpeg.reset();
    }
    // Output starts only once the whole JPEG exists, so a failed decode leaves standard output
    // empty.
    if (!jpeg || jpeg->empty()) return 1;
    size_t done = 0;
    // A pipe may accept only part of the data per call, so writing resumes after what was taken.
    while (done < jpeg->size()) {
        ssize_t n = ::write(STDOUT_FILENO, jpeg->data() + done, jpeg->size() - done);
        if (n <= 0) return 1;
        done += size_t(n);
    }
    return 0;
}
