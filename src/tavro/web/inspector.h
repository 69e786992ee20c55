// The web inspector's routes: the Inspect and Status pages, their static
// files, raw downloads of captured messages and the live-update socket.
#pragma once

#include "api/router.h"
#include "tavro/web/deps.h"
#include "tavro/web/publisher.h"

#include <memory>
#include <string>

namespace tavro::web {

// What the page links to outside the agent. The chat widget loads only when
// a site identifier is set, so by default the pages load nothing from
// outside.
struct inspectorSettings {
    std::string docsURL;
    std::string chatSiteID;
};
// The built-in defaults with the environment's overrides (TAVRO_DOCS_URL,
// TAVRO_CHAT_SITE_ID).
inspectorSettings defaultInspectorSettings();

inline constexpr std::string_view defaultDocsURL = "https://tavro.dev/docs";
// The chat service's loader; the site identifier is appended.
inline constexpr std::string_view chatLoaderURL = "https://chat.tavro.dev/loader.js?site=";

// Registers the routes after the API's. Fails when the built-in page
// template is missing or does not parse.
Result<void> setupInspector(api::Router& router, const webDeps& deps, std::shared_ptr<publisher> pub,
                            inspectorSettings settings);

} // namespace tavro::web
