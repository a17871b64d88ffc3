# The window's page: scripts/build-web bundles web/ into the build folder's
# dist/ (npm ci from the committed package-lock.json, then esbuild).
# The program packs that folder into its asset table.
option(TOVARA_WEB_BUILD "Build the page from web/ (needs node and npm)" ON)
set(TOVARA_WEB_DIST "${CMAKE_BINARY_DIR}/dist")

if(TOVARA_WEB_BUILD)
  find_program(TOVARA_NODE node REQUIRED)
  find_program(TOVARA_NPM npm REQUIRED)
  file(GLOB_RECURSE tovara_web_sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/web/*.html ${PROJECT_SOURCE_DIR}/web/*.css ${PROJECT_SOURCE_DIR}/web/src/*.js)
  set(TOVARA_WEB_OUTPUTS
      ${TOVARA_WEB_DIST}/index.html
      ${TOVARA_WEB_DIST}/assets/index-B8P02Hyx.js
      ${TOVARA_WEB_DIST}/assets/index-cuOqSWW5.css)
  add_custom_command(
    OUTPUT ${TOVARA_WEB_OUTPUTS}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/build-web --out ${TOVARA_WEB_DIST}
    DEPENDS ${tovara_web_sources}
            ${PROJECT_SOURCE_DIR}/package.json ${PROJECT_SOURCE_DIR}/package-lock.json
            ${PROJECT_SOURCE_DIR}/scripts/build-web ${PROJECT_SOURCE_DIR}/scripts/build-web.mjs
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Building the page into ${TOVARA_WEB_DIST}"
    VERBATIM)
  add_custom_target(web ALL DEPENDS ${TOVARA_WEB_OUTPUTS})
endif()

# The program packs the page built here; with the web build off it packs the
# folder that TOVARA_DIST_DIR names (src/app/assets).
if(TOVARA_WEB_BUILD)
  set(TOVARA_DIST_DIR "${TOVARA_WEB_DIST}")
endif()
