// The window's background: the PNG compiled into the module, drawn 1:1 from the shared image cache.
#include "EditorTestSupport.h"

#include <BinaryData.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace
{
    const std::vector<juce::Rectangle<int>> childBounds { { 5, 70, 70, 20 }, { 80, 10, 560, 80 } };

    // The cache's key for the picture: the address of the embedded array.
    juce::int64 pictureKey()
    {
        return (juce::int64) (juce::pointer_sized_int) BinaryData::TarnvelBridge_png;
    }

    juce::Image cachedPicture()
    {
        return juce::ImageCache::getFromHashCode (pictureKey());
    }

    // The embedded PNG decoded on its own, outside the cache.
    juce::Image decodedPicture()
    {
        juce::MemoryInputStream stream (BinaryData::TarnvelBridge_png, (size_t) BinaryData::TarnvelBridge_pngSize, false);
        juce::PNGImageFormat png;
        return png.decodeImage (stream);
    }

    // Window pixels that differ from the picture's pixel at the same coordinates, leaving out the
    // children's areas; the first few are described in `firstDifferences`.
    int differencesFromPicture (const juce::Image& window, const juce::Image& picture, std::string& firstDifferences)
    {
        int different = 0;
        for (int y = 0; y < window.getHeight(); ++y)
            for (int x = 0; x < window.getWidth(); ++x)
            {
                const bool covered = std::any_of (childBounds.begin(), childBounds.end(),
                                                  [x, y] (const auto& r) { return r.contains (x, y); });
                if (covered)
                    continue;

                const auto shown = window.getPixelAt (x, y), expected = picture.getPixelAt (x, y);
                if (channelDistance (shown, expected) > 0)
                {
                    if (++different <= 5)
                        firstDifferences += " (" + std::to_string (x) + "," + std::to_string (y) + "): "
                                            + shown.toDisplayString (true).toStdString() + " instead of "
                                            + expected.toDisplayString (true).toStdString();
                }
            }
        return different;
    }

    std::uint32_t bigEndian32 (const std::uint8_t* p)
    {
        return ((std::uint32_t) p[0] << 24) | ((std::uint32_t) p[1] << 16) | ((std::uint32_t) p[2] << 8) | p[3];
    }

    class BackgroundPicture : public testing::Test
    {
    protected:
        void SetUp() override
        {
            // Each case starts from a cache that does not hold the picture.
            juce::ImageCache::releaseUnusedImages();
            ASSERT_FALSE (cachedPicture().isValid()) << "something still holds the cached picture";

            reference = decodedPicture();
            ASSERT_TRUE (reference.isValid());
            editor = openEditor (processor);
            ASSERT_NE (editor, nullptr);
        }

        void TearDown() override
        {
            editor.reset();
            juce::ImageCache::setCacheTimeout (5000);  // the framework's default
            juce::ImageCache::releaseUnusedImages();
        }

        NewProjectAudioProcessor processor;
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        juce::Image reference;
    };
}

TEST (EmbeddedPicture, IsTheComplete720By128RgbPngFromResources)
{
    const auto* data = reinterpret_cast<const std::uint8_t*> (BinaryData::TarnvelBridge_png);
    const auto size = (size_t) BinaryData::TarnvelBridge_pngSize;

    std::ifstream file (TARNVEL_PICTURE_FILE, std::ios::binary);
    ASSERT_TRUE (file.good()) << TARNVEL_PICTURE_FILE;
    const std::vector<char> onDisk ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
    ASSERT_EQ (onDisk.size(), size);
    EXPECT_EQ (std::memcmp (onDisk.data(), data, size), 0) << "the array differs from resources/TarnvelBridge.png";

    const std::uint8_t signature[] { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a };
    ASSERT_GE (size, 8u + 25u + 12u);
    ASSERT_EQ (std::memcmp (data, signature, sizeof (signature)), 0);

    // The chunks run from the signature to the last byte: IHDR first, IEND last.
    std::vector<std::string> types;
    size_t offset = 8;
    while (offset + 12 <= size)
    {
        const auto length = bigEndian32 (data + offset);
        types.emplace_back (reinterpret_cast<const char*> (data + offset + 4), 4);
        if (types.back() == "IHDR")
        {
            ASSERT_EQ (offset, 8u);
            ASSERT_EQ (length, 13u);
            const auto* header = data + offset + 8;
            EXPECT_EQ (bigEndian32 (header), 720u) << "width";
            EXPECT_EQ (bigEndian32 (header + 4), 128u) << "height";
            EXPECT_EQ (header[8], 8) << "bit depth";
            EXPECT_EQ (header[9], 2) << "colour type (RGB)";
            EXPECT_EQ (header[10], 0) << "compression method";
            EXPECT_EQ (header[11], 0) << "filter method";
            EXPECT_EQ (header[12], 0) << "interlace method";
        }
        offset += 12 + (size_t) length;
    }
    EXPECT_EQ (offset, size) << "the chunks do not end at the array's end";
    ASSERT_FALSE (types.empty());
    EXPECT_EQ (types.front(), "IHDR");
    EXPECT_EQ (types.back(), "IEND");
    EXPECT_NE (std::find (types.begin(), types.end(), "IDAT"), types.end());

    // And the framework's decoder reads it whole: 720 x 128 with no alpha channel.
    const auto picture = decodedPicture();
    ASSERT_TRUE (picture.isValid());
    EXPECT_EQ (picture.getWidth(), 720);
    EXPECT_EQ (picture.getHeight(), 128);
    EXPECT_EQ (picture.getFormat(), juce::Image::RGB);
}

TEST_F (BackgroundPicture, WindowShowsThePicturesPixelsOneToOneAroundItsChildren)
{
    // The picture's own border marks its column 659 and row 99: a shifted or scaled picture shows.
    ASSERT_NE (reference.getPixelAt (659, 50), reference.getPixelAt (660, 50));
    ASSERT_NE (reference.getPixelAt (300, 99), reference.getPixelAt (300, 100));

    const auto shown = snapshotOf (*editor);
    ASSERT_EQ (shown.getWidth(), 660);
    ASSERT_EQ (shown.getHeight(), 100);

    std::string firstDifferences;
    EXPECT_EQ (differencesFromPicture (shown, reference, firstDifferences), 0) << firstDifferences;
}

TEST_F (BackgroundPicture, WindowOnTheDisplayShowsOnlyThePicturesTopLeft660By100)
{
    HostWindow host (*editor);

    RECT client {};
    ASSERT_TRUE (GetClientRect (host.window(), &client));
    EXPECT_EQ (client.right - client.left, 660);
    EXPECT_EQ (client.bottom - client.top, 100);

    const auto shown = captureWindow (host.window());
    ASSERT_TRUE (shown.isValid());

    std::string firstDifferences;
    EXPECT_EQ (differencesFromPicture (shown, reference, firstDifferences), 0) << firstDifferences;
}

TEST_F (BackgroundPicture, IsDecodedOnceForEveryWindow)
{
    snapshotOf (*editor);

    auto cached = cachedPicture();
    ASSERT_TRUE (cached.isValid()) << "the first paint left no picture in the cache";
    EXPECT_EQ (cached.getWidth(), 720);
    EXPECT_EQ (cached.getHeight(), 128);
    EXPECT_EQ (countDifferentPixels (cached, reference), 0);

    // Mark the cached pixels: a window that decoded the picture afresh would not show the mark.
    const auto mark = juce::Colour (0xffff00ff);
    const auto original = cached.getPixelAt (0, 0);
    ASSERT_NE (original, mark);
    cached.setPixelAt (0, 0, mark);

    auto second = openEditor (processor);
    EXPECT_EQ (snapshotOf (*second).getPixelAt (0, 0), mark) << "the second window decoded the picture again";
    EXPECT_EQ (snapshotOf (*editor).getPixelAt (0, 0), mark) << "the first window decoded the picture again";
    EXPECT_EQ (cachedPicture().getPixelData(), cached.getPixelData()) << "the cache holds another copy";

    cached.setPixelAt (0, 0, original);
}

TEST_F (BackgroundPicture, IsDecodedAgainAfterTheCacheHasLetItGo)
{
    // A short time-out in place of the framework's 5 s; the cache checks every 2 s.
    juce::ImageCache::setCacheTimeout (100);

    snapshotOf (*editor);
    const auto mark = juce::Colour (0xffff00ff);
    {
        auto cached = cachedPicture();
        ASSERT_TRUE (cached.isValid());
        cached.setPixelAt (0, 0, mark);
    }

    // No paint now: only the cache holds the picture, so its timer drops it.
    bool dropped = false;
    for (const auto deadline = GetTickCount64() + 20000; ! dropped && GetTickCount64() < deadline;)
    {
        pumpMessages (700);
        dropped = ! cachedPicture().isValid();
    }
    ASSERT_TRUE (dropped) << "the cache kept the picture past its time-out";

    const auto shown = snapshotOf (*editor);
    EXPECT_TRUE (cachedPicture().isValid()) << "the paint after the pause did not cache the picture";
    EXPECT_NE (shown.getPixelAt (0, 0), mark) << "the paint after the pause used the old pixels";

    std::string firstDifferences;
    EXPECT_EQ (differencesFromPicture (shown, reference, firstDifferences), 0) << firstDifferences;
}

TEST_F (BackgroundPicture, PaintWithAnEmptyClipStillCachesThePicture)
{
    juce::Image canvas (juce::Image::ARGB, 660, 100, true);
    {
        juce::Graphics g (canvas);
        g.excludeClipRegion (canvas.getBounds());
        ASSERT_TRUE (g.isClipEmpty());
        editor->paint (g);
    }

    EXPECT_TRUE (cachedPicture().isValid());
    EXPECT_EQ (countDifferentPixels (canvas, juce::Image (juce::Image::ARGB, 660, 100, true)), 0);
}
