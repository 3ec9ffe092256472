# Static Windows libraries that Debian's JUCE expects from the system: zlib from
# libz-mingw-w64-dev, libpng, libjpeg-turbo and GoogleTest from cmake/build-deps.sh.
set(TARNVEL_DEPS_DIR "${CMAKE_SOURCE_DIR}/.cache/deps/mingw" CACHE PATH "Cross-built third-party libraries")

if(NOT EXISTS "${TARNVEL_DEPS_DIR}/lib/libpng.a")
    message(FATAL_ERROR "Third-party libraries missing in ${TARNVEL_DEPS_DIR}: run ./setup.sh first")
endif()

function(tarnvel_import_static name file)
    add_library(${name} STATIC IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES
        IMPORTED_LOCATION "${file}"
        INTERFACE_INCLUDE_DIRECTORIES "${TARNVEL_DEPS_DIR}/include")
endfunction()

add_library(tarnvel_zlib STATIC IMPORTED GLOBAL)
set_target_properties(tarnvel_zlib PROPERTIES IMPORTED_LOCATION /usr/x86_64-w64-mingw32/lib/libz.a)
tarnvel_import_static(tarnvel_png  "${TARNVEL_DEPS_DIR}/lib/libpng.a")
tarnvel_import_static(tarnvel_jpeg "${TARNVEL_DEPS_DIR}/lib/libjpeg.a")
set_property(TARGET tarnvel_png APPEND PROPERTY INTERFACE_LINK_LIBRARIES tarnvel_zlib)

# The image libraries JUCE's juce_graphics links against in place of its stripped copies.
add_library(tarnvel_image_libs INTERFACE)
target_link_libraries(tarnvel_image_libs INTERFACE tarnvel_png tarnvel_jpeg tarnvel_zlib)

tarnvel_import_static(tarnvel_gtest "${TARNVEL_DEPS_DIR}/lib/libgtest.a")
tarnvel_import_static(tarnvel_gmock "${TARNVEL_DEPS_DIR}/lib/libgmock.a")
set_property(TARGET tarnvel_gmock APPEND PROPERTY INTERFACE_LINK_LIBRARIES tarnvel_gtest)

# JUCE options shared by the plug-in and the test hosts: no network, browser or codecs.
set(TARNVEL_JUCE_DEFINITIONS
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0)
