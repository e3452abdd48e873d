# Checks that everything naming the program's version names the project's.
# Usage: cmake -DVERSION=<project version> -DBUILD=<build folder> -DSOURCE=<source folder> -P check_versions.cmake
set(found "")

# One place's version: what it names, where.
function(expect where named)
  if(NOT named STREQUAL VERSION)
    message(SEND_ERROR "${where} names version \"${named}\", the project is ${VERSION}")
  endif()
  list(APPEND found "${where}")
  set(found "${found}" PARENT_SCOPE)
endfunction()

# The Debian package.
include(${BUILD}/CPackConfig.cmake)
expect("the Debian package" "${CPACK_PACKAGE_VERSION}")

# The configuration document that the program embeds.
file(READ ${BUILD}/config/documents/vellumtrack.conf.json document)
string(JSON named ERROR_VARIABLE error GET "${document}" version)
expect("the configuration" "${named}")

# The page's version, as its about tab shows it.
file(READ ${BUILD}/frontend/dist/assets/configuration.js module)
string(REGEX MATCH "export const APP_VERSION = \"([^\"]*)\";" line "${module}")
expect("the page" "${CMAKE_MATCH_1}")

# The README's install line, and the newest release of the AppStream metadata.
file(STRINGS ${SOURCE}/README.md lines REGEX "vellumtrack_[^_]*_amd64\\.deb")
if(NOT lines)
  message(SEND_ERROR "README.md has no install line naming the package file")
endif()
foreach(line IN LISTS lines)
  string(REGEX MATCH "vellumtrack_([^_]*)_amd64\\.deb" file "${line}")
  expect("README.md" "${CMAKE_MATCH_1}")
endforeach()
file(STRINGS ${SOURCE}/packaging/app.vellumtrack.desktop.metainfo.xml releases
     REGEX "<release version=" LIMIT_COUNT 1)
string(REGEX MATCH "version=\"([^\"]*)\"" release "${releases}")
expect("the AppStream metadata's newest release" "${CMAKE_MATCH_1}")

list(JOIN found ", " places)
message(STATUS "version ${VERSION} in ${places}")
