// Renders each tab of the options panel to a PNG file in the folder that
// QVR_SCREENSHOT_DIR names (scripts/screenshots.sh sets it); skipped otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <QPixmap>

#include "gui/panel_harness.h"

namespace qvr {
namespace {

TEST(PanelScreenshots, EachTab) {
    const char* dir = std::getenv("QVR_SCREENSHOT_DIR");
    if (!dir || !*dir) GTEST_SKIP() << "set QVR_SCREENSHOT_DIR to a folder to write the screenshots";
    std::filesystem::create_directories(dir);
    test::FfmpegDir ffmpeg;
    ffmpeg.link_real();
    test::PanelHarness h(true, &ffmpeg);
    h.panel->resize(820, 560);
    for (int i = 0; i < h.panel->tabs->count(); ++i) {
        ASSERT_TRUE(h.show(i));
        QString name = h.panel->tabs->tabText(i).toLower().replace(' ', '-');
        const QString path = QString::fromStdString(dir) + QString("/panel-%1-%2.png").arg(i + 1).arg(name);
        EXPECT_TRUE(h.panel->grab().save(path)) << path.toStdString();
        EXPECT_TRUE(std::filesystem::file_size(path.toStdString()) > 0);
    }
}

}  // namespace
}  // namespace qvr
