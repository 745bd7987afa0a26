/*
 * Checks the JPEG previews made from photos, PDFs and movies. The inputs are built on the spot, as
 * colour bands, a handwritten PDF and a three-colour movie, so that the colour at a few points
 * tells which part of a picture or which moment of a movie was chosen. The ffmpeg tool makes the
 * photos and movies and decodes the previews back into pixels. Tests that work on files are
 * skipped where the tool is absent.
 */
#include "ZarvoCore/Content/PreviewMaker.hpp"

#include "Platform/Process/Process.hpp"
#include "TestFolder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TestFolder;
using testing::writeFile;

const fs::path ffmpeg = "/usr/bin/ffmpeg";

struct Rgb {
    int r, g, b;
};

// A picture as the test sees it: decoded by the ffmpeg tool into plain RGB.
struct Picture {
    int width = 0, height = 0;
    std::string pixels;
    // Pixels lie row by row, three bytes each, and x and y must be inside the picture. The
    // unsigned cast matters because a plain char may be signed and would turn 255 into -1.
    Rgb at(int x, int y) const {
        const auto* p = reinterpret_cast<const unsigned char*>(pixels.data()) + (size_t(y) * width + x) * 3;
        return {p[0], p[1], p[2]};
    }
};

bool near(Rgb c, Rgb want) {
    // The tolerance absorbs the losses of JPEG and video coding, yet still keeps red, green, blue
    // and white apart.
    return std::abs(c.r - want.r) < 60 && std::abs(c.g - want.g) < 60 && std::abs(c.b - want.b) < 60;
}

// Returns void because ASSERT_TRUE leaves the function with a plain return.
void run(const std::vector<std::string>& args) {
    auto result = process::run(ffmpeg, args, {});
    ASSERT_TRUE(result.succeeded()) << result.standardError;
}

// Each call overwrites the same out.jpg, so a decoded Picture keeps its own copy of the pixels.
Picture decode(const TestFolder& folder, const std::string& jpeg) {
    writeFile(folder / "out.jpg", jpeg);
    auto result = process::run(ffmpeg, {"-loglevel", "error", "-y", "-i", (folder / "out.jpg").string(), "-f",
                                        "image2pipe", "-vcodec", "ppm", "-"});
    Picture p;
    std::istringstream in(result.standardOutput);
    std::string magic;
    int max = 0;
    in >> magic >> p.width >> p.height >> max;
    // A single whitespace byte separates the header from the pixels, and the extraction above
    // leaves it unread. Skipping exactly one keeps a first pixel that looks like whitespace, and
    // tellg then gives the offset where the pixels start.
    in.get();
    p.pixels = result.standardOutput.substr(static_cast<size_t>(in.tellg()));
    return p;
}

// A picture in bands of colour, as a PPM, turned into a JPEG by the ffmpeg tool.
fs::path bandedJpeg(const TestFolder& folder, int width, int height, bool vertical) {
    std::string ppm = fmt::format("P6\n{} {}\n255\n", width, height);
    const Rgb bands[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Integer division gives three equal bands: with a height of 270, rows 0 to 89 are
            // red, 90 to 179 green and the rest blue.
            const Rgb c = bands[vertical ? y * 3 / height : x * 3 / width];
            ppm += static_cast<char>(c.r);
            ppm += static_cast<char>(c.g);
            ppm += static_cast<char>(c.b);
        }
    }
    writeFile(folder / "in.ppm", ppm);
    // The size in the name keeps pictures of different sizes apart, while in.ppm is reused.
    const fs::path out = folder / fmt::format("banded-{}x{}.jpg", width, height);
    run({"-loglevel", "error", "-y", "-i", (folder / "in.ppm").string(), "-q:v", "2", out.string()});
    return out;
}

// A one-page PDF written by hand: a red band across the top quarter of a tall page.
std::string tinyPdf(const std::string& pageExtras, const std::string& trailerExtras = "") {
    // PDF counts y from the bottom, so a rectangle from 300 to 400 on a page 400 high is its top
    // quarter.
    const std::string content = "1 0 0 rg 0 300 200 100 re f\n";
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 400] " + pageExtras + " /Contents 4 0 R >>",
        fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content),
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, because the xref table lists where each object
        // begins. The first starts at 9, right after the header line.
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    const size_t xref = pdf.size();
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    // An xref entry must be exactly 20 bytes, hence the padded digits and the space before the
    // newline. The table has one entry more than there are objects, for the free entry 0.
    for (size_t o : offsets) pdf += fmt::format("{:010} 00000 n \n", o);
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R {} >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1,
                       trailerExtras, xref);
    return pdf;
}

// A movie that is red, then green from `greenFrom` seconds to `blueFrom`, then blue.
fs::path colourMovie(const TestFolder& folder, const std::string& name, double greenFrom, double blueFrom,
                     double length) {
    const fs::path out = folder / name;
    auto source = [](const char* colour, double seconds) {
        // The source takes a duration, not an end time, so the callers below pass differences:
        // 0.4, 0.64 and 1.0 become 0.4, 0.24 and 0.36 seconds.
        return fmt::format("color=c={}:s=64x48:r=25:d={}", colour, seconds);
    };
    // The three clips are joined into one video stream. A key frame distance of up to 100 frames,
    // 4 seconds at 25 a second, means the wanted frame need not be a key frame.
    run({"-loglevel",
         "error",
         "-y",
         "-f",
         "lavfi",
         "-i",
         source("red", greenFrom),
         "-f",
         "lavfi",
         "-i",
         source("green", blueFrom - greenFrom),
         "-f",
         "lavfi",
         "-i",
         source("blue", length - blueFrom),
         "-filter_complex",
         "[0][1][2]concat=n=3:v=1:a=0",
         "-pix_fmt",
         "yuv420p",
         "-g",
         "100",
         out.string()});
    return out;
}

TEST(PreviewMakerTest, WhichNamesQualify) {
    struct Case {
        const char* name;
        bool withPhotos, withoutPhotos;
    };
    // Letter case does not matter, photo types depend on the flag while movies and PDFs do not,
    // and a name that is nothing but ".pdf" has no extension to go by.
    for (const auto& c :
         {Case{"a.MOV", true, true}, Case{"a.jpg", true, false}, Case{"report.Pdf", true, true},
          Case{"a.txt", false, false}, Case{"noextension", false, false}, Case{"clip.m2ts", true, true},
          Case{"raw.RW2", true, false}, Case{".pdf", false, false}}) {
        EXPECT_EQ(PreviewMaker::makes(c.name, true), c.withPhotos) << c.name;
        EXPECT_EQ(PreviewMaker::makes(c.name, false), c.withoutPhotos) << c.name;
    }
}

class PreviewMakerFilesTest : public ::testing::Test {
  protected:
    TestFolder folder;
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (!fs::exists(ffmpeg)) GTEST_SKIP() << "the ffmpeg tool is not installed";
        // The preview tool of this build, also when the binary runs outside ctest.
        ::setenv("ZARVO_PREVIEW_TOOL", ZARVO_BINARY_DIR "/Platform/PreviewTool/zarvo-preview", 0);
    }
};

TEST_F(PreviewMakerFilesTest, PhotosAreSquaredByCuttingTheLongSide) {
    // The bands are 90 rows each, so the middle 90 by 90 square is exactly the green one. Any red
    // or blue near an edge would mean the cut is off centre or the picture was squeezed.
    const fs::path portrait = bandedJpeg(folder, 90, 270, true);
    EXPECT_FALSE(PreviewMaker::jpeg(portrait, "portrait.jpg", false));
    // The name decides, not the content: the same valid JPEG is refused as .txt.
    EXPECT_FALSE(PreviewMaker::jpeg(portrait, "portrait.txt", true));
    auto jpeg = PreviewMaker::jpeg(portrait, "portrait.JPG", true);
    ASSERT_TRUE(jpeg);
    Picture p = decode(folder, *jpeg);
    ASSERT_EQ(p.width, 256);
    ASSERT_EQ(p.height, 256);
    for (int y : {2, 128, 253})
        EXPECT_TRUE(near(p.at(128, y), {0, 255, 0})) << "row " << y;  // top and bottom cut

    const fs::path landscape = bandedJpeg(folder, 270, 90, false);
    // value() throws when no preview was made, which fails the test here instead of decoding
    // nothing.
    p = decode(folder, PreviewMaker::jpeg(landscape, "wide.jpeg", true).value());
    for (int x : {2, 128, 253}) EXPECT_TRUE(near(p.at(x, 128), {0, 255, 0})) << "column " << x;
}

TEST_F(PreviewMakerFilesTest, PhotoSizeLimitIs200MiB) {
    const fs::path photo = bandedJpeg(folder, 30, 30, true);
    fs::resize_file(photo, PreviewMaker::photoLimit);  // trailing zeros after the picture; sparse
    EXPECT_TRUE(PreviewMaker::jpeg(photo, "big.jpg", true));
    // One byte over the limit is refused while the limit itself passes, so the bound is inclusive.
    fs::resize_file(photo, PreviewMaker::photoLimit + 1);
    EXPECT_FALSE(PreviewMaker::jpeg(photo, "big.jpg", true));
}

TEST_F(PreviewMakerFilesTest, PdfPreviewKeepsTheTopOfATallPage) {
    writeFile(folder / "tall.pdf", tinyPdf(""));
    auto jpeg = PreviewMaker::jpeg(folder / "tall.pdf", "Tall.PDF", false);
    ASSERT_TRUE(jpeg);
    Picture p = decode(folder, *jpeg);
    ASSERT_EQ(p.width, 256);
    // At a width of 256 the page is 512 rows high and the band fills the first 128. A centred cut
    // would start at row 128 and show no red at all, so this tells a top cut from a centred one.
    EXPECT_TRUE(near(p.at(128, 10), {255, 0, 0}));       // the red band at the page's top
    EXPECT_TRUE(near(p.at(128, 200), {255, 255, 255}));  // white paper below it

    // A crop box of zero width leaves no page area to draw.
    writeFile(folder / "empty-box.pdf", tinyPdf("/CropBox [0 0 0 400]"));
    EXPECT_FALSE(PreviewMaker::jpeg(folder / "empty-box.pdf", "a.pdf", false));

    // The O and U entries of this encryption revision are 32 bytes long, so the filler has the
    // right length but holds no usable password data.
    const std::string junk(32, 'x');
    writeFile(folder / "locked.pdf",
              tinyPdf("", "/Encrypt << /Filter /Standard /V 1 /R 2 /O (" + junk + ") /U (" + junk +
                              ") /P -4 >> /ID [<00112233445566778899aabbccddeeff> "
                              "<00112233445566778899aabbccddeeff>]"));
    EXPECT_FALSE(PreviewMaker::jpeg(folder / "locked.pdf", "locked.pdf", false));

    // Has the PDF signature but no objects, so it gets past a look at the header and must fail on
    // parsing. Like the missing file, it gives an empty result, not an exception.
    writeFile(folder / "broken.pdf", "%PDF-1.4\nnot really\n");
    EXPECT_FALSE(PreviewMaker::jpeg(folder / "broken.pdf", "broken.pdf", false));
    EXPECT_FALSE(PreviewMaker::jpeg(folder / "missing.pdf", "missing.pdf", false));
}

TEST_F(PreviewMakerFilesTest, MovieFrameAtHalfItsLengthOrOneSecond) {
    // Short: 1 s long, green around 0.5 s.
    const fs::path shortMovie = colourMovie(folder, "short.mp4", 0.4, 0.64, 1.0);
    // Half of 1 second is 0.5, inside the green stretch from 0.4 to 0.64; the first frame would be
    // red and the last blue.
    Picture p = decode(folder, PreviewMaker::jpeg(shortMovie, "short.mov", false).value());
    EXPECT_EQ(p.width, 256);
    // ffmpeg's colour named green is half bright, 0, 128, 0, unlike the full green of the photo
    // bands.
    EXPECT_TRUE(near(p.at(128, 128), {0, 128, 0}));
    // Long: 4 s, green around 1 s.
    const fs::path longMovie = colourMovie(folder, "long.mp4", 0.88, 1.2, 4.0);
    p = decode(folder, PreviewMaker::jpeg(longMovie, "long.mp4", true).value());
    EXPECT_TRUE(near(p.at(128, 128), {0, 128, 0}));

    writeFile(folder / "junk.mp4", std::string(5000, 'j'));
    EXPECT_FALSE(PreviewMaker::jpeg(folder / "junk.mp4", "junk.mp4", false));
}

}  // namespace
}  // namespace zarvo
