// The fixed description of the program the shell needs before it starts: identity, package
// data, the default window icon, the page's files and the permission table.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/editor_page.h"
#include "platform/icon_pixels.h"
#include "shell/page_assets.h"
#include "shell/permissions.h"

namespace fw {

struct SemVer {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    std::string text() const;
};

struct PackageData {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    PackageData package;
    IconPixels default_icon;
    PageAssets assets;
    PermissionTable permissions;
};

AppContext build_app_context(PageAssets assets);
// Body of the start-up thread that builds the context.
AppContext app_context_thread(PageAssets assets);

// What the editor window serves and allows, taken from context, which must outlive it.
EditorPage editor_page(const AppContext& context);

// Dark rounded square holding a 2 by 2 grid of keys, the first one orange.
IconPixels default_window_icon();
// Black on transparent: a rounded square holding a 3 by 3 grid of square openings.
IconPixels tray_template_icon();

}  // namespace fw
