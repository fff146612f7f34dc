/*
 * Tests the virtual-camera naming helpers against fake sysfs trees: is_virtual over a table of
 * names, the ordering and filtering of list_cameras, its empty result when enumeration fails, and
 * how friendly_device_name recovers a listed name from a raw or empty backend name. Each test
 * builds its own FakeVideoRoot, so the environment variables are set only while that test runs.
 */
#include <gtest/gtest.h>

#include "desktop/vcam/naming.h"
#include "vcam_fake_devices.h"

namespace krvn::vcam {
namespace {

TEST(VcamNaming, IsVirtualMatchesTheKnownNamesAnywhereIgnoringCase) {
    struct Case {
        std::optional<std::string> name;
        bool expected;
    };
    // Expected results are taken as the code's contract: a match anywhere in the name, case
    // ignored, except for the row marked as only matching at the start.
    const Case cases[] = {
        {"RO zidad", true},
        {"ro ZIDAD (2)", true},
        {"obs virtual camera", true},
        {"AI ???", true},
        {"AI??", true},
        {"AI\t?", true},
        {"AI", false},
        {"AIR Camera", false},
        {"My AI ??", false},  // only at the start
        {"Unity Video Capture #2", true},
        {"OBS-Camera", true},
        {"DirectShow Softcam", true},
        {"某某虚拟摄像头", true},
        {"Integrated Webcam", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        // The owning optional string is turned into an optional view that points into c.name,
        // which outlives the call.
        std::optional<std::string_view> name;
        if (c.name) name = *c.name;
        EXPECT_EQ(is_virtual(name), c.expected) << (c.name ? *c.name : "<absent>");
    }
}

TEST(VcamNaming, ListCamerasKeepsEnumerationIndexesAndLeavesOutVirtualOnes) {
    testing::FakeVideoRoot root;
    root.list(0, "Integrated Webcam");
    root.list(2, "RO zidad");
    root.list(10, "USB Camera");  // sorted by number, not as text
    root.list(3, "OBS Virtual Camera");

    // Sorted by number the entries are video0, video2, video3 and video10, and index is the
    // position in that order, so USB Camera at video10 gets 3; leaving out the two virtual names
    // does not renumber the rest.
    auto real = list_cameras();
    ASSERT_EQ(real.size(), 2u);
    EXPECT_EQ(real[0].index, 0);
    EXPECT_EQ(real[0].name, "Integrated Webcam");
    EXPECT_EQ(real[1].index, 3);
    EXPECT_EQ(real[1].name, "USB Camera");

    // With true the virtual devices stay in the list, so all[1] and all[2] are video2 and video3.
    auto all = list_cameras(true);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1].name, "RO zidad");
    EXPECT_EQ(all[2].name, "OBS Virtual Camera");
    EXPECT_EQ(all[3].index, 3);
}

TEST(VcamNaming, ListCamerasIsEmptyWhenEnumerationFails) {
    testing::FakeVideoRoot root;
    // class/video4linux exists but is not a directory: the enumeration fails.
    std::filesystem::remove_all(root.sys());
    std::ofstream(root.sys()) << "x";
    EXPECT_TRUE(list_cameras(true).empty());
    // With nothing listed, a non-empty raw name comes back unchanged and an empty one falls back
    // to the backend's default name.
    EXPECT_EQ(friendly_device_name("unitycapture", "AI"), "AI");
    EXPECT_EQ(friendly_device_name("obs", ""), OBS_CAM_NAME);
}

TEST(VcamNaming, FriendlyNameRecoversTheListedName) {
    struct Case {
        std::vector<std::string> listed;
        std::string backend, raw, expected;
    };
    // Cases with no listing show the fallbacks: a non-empty raw name is returned as given, and an
    // empty one becomes a fixed name per backend.
    const Case cases[] = {
        {{"Integrated Webcam", "RO zidad"}, "unitycapture", "AI", "RO zidad"},
        {{"Integrated Webcam", "ro zidad camera"}, "unitycapture", "RO", "ro zidad camera"},
        {{"OBS Virtual Camera"}, "obs", "OBS Virtual Cam", "OBS Virtual Camera"},
        // The wanted name is not listed: a listed name that begins with the raw one.
        {{"Integrated Webcam", "Unity Video Capture"}, "unitycapture", "unity", "Unity Video Capture"},
        {{"Integrated Webcam"}, "unitycapture", "Cam", "Cam"},
        {{}, "unitycapture", "AI", "AI"},
        {{}, "unitycapture", "", "RO zidad"},
        {{}, "obs", "", "OBS Virtual Camera"},
        {{"Integrated Webcam"}, "obs", "", "OBS Virtual Camera"},
    };
    for (const auto& c : cases) {
        // A fresh root for each case drops the previous listing, and position i becomes video{i}.
        testing::FakeVideoRoot root;
        for (std::size_t i = 0; i < c.listed.size(); ++i) root.list(static_cast<int>(i), c.listed[i]);
        EXPECT_EQ(friendly_device_name(c.backend, c.raw), c.expected) << c.backend << " " << c.raw;
    }
}

}  // namespace
}  // namespace krvn::vcam
