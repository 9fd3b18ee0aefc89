/*
 * Manages the tray icon through a GTK status icon supplied by TrayToolkit. Two 16 x 16, 32-bit ICO
 * images are drawn in memory on first use and written as files under FAppPath once the status icon
 * exists. ShowImage switches between those files and Remove deletes them. Minimizing hides the
 * main window only when the hide and tray check boxes are both enabled and checked and the icon is
 * embedded; a click on the icon brings the window back.
 */
#include "ui/Tray.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/Log.h"
#include "core/QuorBase.h"
#include "platform/Exception.h"

namespace {

struct Rgb {
    double r, g, b;
};

// Writes low byte first, as the ICO and bitmap headers expect; put32 writes its low half first in
// the same way.
void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v & 0xFFFF));
    put16(out, static_cast<uint16_t>(v >> 16));
}

// A glossy round lamp on a transparent ground: the fill lightens towards the top, a darker
// rim closes it, and a soft highlight sits at its upper left. Edges are smoothed by
// sampling each pixel 4 x 4 times.
std::string makeIcon(Rgb fill, Rgb rim) {
    constexpr int kSize = 16, kSamples = 4;
    constexpr double kRadius = 7.5, kRim = 1.2;
    std::string pixels;  // BGRA, bottom row first
    // Rows run from y 15 down to 0, so the bottom row is stored first as the bitmap needs, and y 0
    // is the top row.
    for (int y = kSize - 1; y >= 0; --y) {
        for (int x = 0; x < kSize; ++x) {
            double r = 0, g = 0, b = 0, covered = 0;
            for (int sy = 0; sy < kSamples; ++sy)
                for (int sx = 0; sx < kSamples; ++sx) {
                    // Sample points sit at the centres of a 4 x 4 grid inside the pixel. The lamp
                    // is a circle of radius 7.5 around (8, 8).
                    const double px = x + (sx + 0.5) / kSamples, py = y + (sy + 0.5) / kSamples;
                    const double d = std::hypot(px - 8, py - 8);
                    if (d > kRadius) continue;
                    // lift runs from about 0.35 at the top row to near 0 at the bottom, blending
                    // the fill that far towards white.
                    const double lift = 0.35 * (1 - py / kSize);  // lighter at the top
                    // Samples farther than 6.3 from the centre fall in the rim band, which is 1.2
                    // wide.
                    Rgb c = d > kRadius - kRim ? rim
                                               : Rgb{fill.r + (255 - fill.r) * lift,
                                                     fill.g + (255 - fill.g) * lift,
                                                     fill.b + (255 - fill.b) * lift};
                    // The highlight is an ellipse centred at (6, 5) with half-axes 3.2 and 2.2.
                    // Inside it the colour moves halfway to white, over the rim as well.
                    const double hx = (px - 6) / 3.2, hy = (py - 5) / 2.2;
                    if (hx * hx + hy * hy <= 1) {
                        constexpr double kGloss = 0.5;
                        c = {c.r + (255 - c.r) * kGloss, c.g + (255 - c.g) * kGloss,
                             c.b + (255 - c.b) * kGloss};
                    }
                    r += c.r, g += c.g, b += c.b, covered += 1;
                }
            auto byte = [](double v) {
                return static_cast<char>(std::clamp(static_cast<int>(std::lround(v)), 0, 255));
            };
            // A pixel with no covered sample is fully transparent, with zero colour.
            if (covered == 0) {
                pixels.append(4, '\0');
                continue;
            }
            // The colour is the mean of the covered samples only, and alpha is the covered share.
            // Example: 8 of 16 samples give 255 * 8 / 16 = 127.5, which rounds to 128.
            pixels += byte(b / covered);
            pixels += byte(g / covered);
            pixels += byte(r / covered);
            pixels += byte(255 * covered / (kSamples * kSamples));
        }
    }

    constexpr uint32_t kHeader = 40, kMask = kSize * 4;  // AND mask: 16 rows of 32 bits, all clear
    // With 1024 pixel bytes, this is 40 + 1024 + 64 = 1128 bytes.
    const uint32_t imageSize = kHeader + static_cast<uint32_t>(pixels.size()) + kMask;
    std::string ico;
    put16(ico, 0);  // ICONDIR: reserved, type icon, one image
    put16(ico, 1);
    put16(ico, 1);
    ico += static_cast<char>(kSize);  // ICONDIRENTRY: width, height, no palette, reserved
    ico += static_cast<char>(kSize);
    ico += '\0';
    ico += '\0';
    put16(ico, 1);   // planes
    put16(ico, 32);  // bits per pixel
    put32(ico, imageSize);
    // 22 is the 6-byte ICONDIR plus the single 16-byte ICONDIRENTRY.
    put32(ico, 22);       // offset of the image
    put32(ico, kHeader);  // BITMAPINFOHEADER
    put32(ico, kSize);
    put32(ico, kSize * 2);  // colour and mask rows together
    put16(ico, 1);
    put16(ico, 32);
    put32(ico, 0);  // no compression
    put32(ico, static_cast<uint32_t>(pixels.size()) + kMask);
    // These four zeros are the pixels per metre in x and y, the colours used and the important
    // colours.
    for (int i = 0; i < 4; ++i) put32(ico, 0);
    ico += pixels;
    ico.append(kMask, '\0');
    return ico;
}

void writeFile(const std::string& path, const std::string& bytes) {
    // The e in the mode asks glibc to open the file close-on-exec.
    FILE* f = std::fopen(path.c_str(), "wbe");
    if (!f) throw Exception("Cannot create file \"" + path + "\". " + std::strerror(errno));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // errno is saved before fclose, which may change it.
    const int error = errno;
    if (std::fclose(f) != 0 || !written)
        throw Exception("Cannot write file \"" + path + "\". " + std::strerror(error));
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    // The error_code overload does not throw, so any error reads as the file not existing.
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

const std::string* iconResource(std::string_view name) {
    // Each image is built once, on the first call, and kept for the program's life; any other name
    // gets nullptr.
    static const std::string off = makeIcon({0x1E, 0x90, 0xFF}, {0x0E, 0x55, 0xB0});
    static const std::string on = makeIcon({0x2E, 0xB8, 0x4B}, {0x17, 0x74, 0x2A});
    if (name == "OFFICON") return &off;
    if (name == "ONICON") return &on;
    return nullptr;
}

TrayControl::TrayControl(TMainForm& form, TrayToolkit toolkit)
    : form_(form), toolkit_(std::move(toolkit)) {}

TrayControl::~TrayControl() { form_.FTray = nullptr; }

void TrayControl::unavailable() {
    form_.HideCheckBox.SetEnabled(false);
    form_.TrayCheckBox.SetEnabled(false);
}

void TrayControl::Create() {
    if (!toolkit_.HaveGtk || !toolkit_.HaveGtk()) {
        LogLine("[Main] GTK library not detected, tray icon unavailable");
        unavailable();
        form_.GTKLabel.SetText("");
        return;
    }
    try {
        // An empty NewStatusIcon and a null result both end in the catch below.
        icon_ = toolkit_.NewStatusIcon ? toolkit_.NewStatusIcon() : nullptr;
        if (!icon_) throw Exception("Unknown error");
        form_.FTray = icon_.get();
        icon_->SetTooltipText(form_.Caption);
        // Both images are written on every Create, replacing any files already there. A write
        // failure throws and leaves the tray unavailable.
        for (auto [resource, file] :
             {std::pair{"OFFICON", kOfflineIcon}, std::pair{"ONICON", kOnlineIcon}})
            if (const std::string* bytes = iconResource(resource))
                writeFile(FAppPath + file, *bytes);
        if (fileExists(FAppPath + kOfflineIcon)) icon_->SetFromFile(FAppPath + kOfflineIcon);
        icon_->OnActivate = [this] { OnTrayClick(); };
    } catch (const std::exception& e) {
        LogLine(std::string("[Main] Failed to create tray icon using GTK: ") + e.what());
        unavailable();
        icon_.reset();
        form_.FTray = nullptr;
    }
    // The version label is set whether or not the icon was made.
    form_.GTKLabel.SetText("GTK: " + (toolkit_.Version ? toolkit_.Version() : std::string()));
}

void TrayControl::ApplyVisibility() {
    if (icon_) icon_->SetVisible(form_.TrayCheckBox.IsChecked());
}

void TrayControl::TrayCheckBoxChange() {
    // While form_.FStart is set, a change of the check box is not applied here.
    if (!form_.FStart) ApplyVisibility();
}

bool TrayControl::allowed() const {
    const TCheckBox& hide = form_.HideCheckBox;
    const TCheckBox& tray = form_.TrayCheckBox;
    return hide.Enabled() && hide.IsChecked() && tray.Enabled() && tray.IsChecked();
}

void TrayControl::OnFormMinimize() {
    form_.SetWindowState(TWindowState::Minimized);
    // A window hidden to an icon that no notification area shows could not come back.
    if (allowed() && icon_ && icon_->IsEmbedded()) form_.SetVisible(false);
}

void TrayControl::OnTrayClick() {
    if (!allowed()) return;
    form_.SetVisible(true);
    form_.SetWindowState(TWindowState::Normal);
    if (form_.BringToFront) form_.BringToFront();
}

void TrayControl::ShowImage(const std::string& file) {
    if (icon_ && fileExists(FAppPath + file)) icon_->SetFromFile(FAppPath + file);
}

void TrayControl::Remove() {
    if (!icon_) return;
    icon_->SetVisible(false);
    for (const char* file : {kOfflineIcon, kOnlineIcon})
        ::unlink((FAppPath + file).c_str());  // a failure is ignored
}
