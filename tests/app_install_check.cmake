# Installs the build into a scratch prefix and checks the window's desktop
# integration: program, menu entry, icons and version metadata.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DVERSION=... -P app_install_check.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

function(require_file path)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "install check: ${path} was not installed")
  endif()
endfunction()

function(require_text path needle)
  require_file("${path}")
  file(READ "${PREFIX}/${path}" text)
  string(FIND "${text}" "${needle}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "install check: ${path} lacks '${needle}'")
  endif()
endfunction()

set(id example.morvane.VarnokUpdater)
require_file(bin/varnok-updater)
foreach(line "[Desktop Entry]" "Type=Application" "Name=Varnok Firmware Updater" "Exec=varnok-updater"
        "Icon=${id}" "X-Morvane-Version=${VERSION}")
  require_text(share/applications/${id}.desktop "${line}\n")
endforeach()
require_text(share/metainfo/${id}.metainfo.xml "<id>${id}</id>")
require_text(share/metainfo/${id}.metainfo.xml "<release version=\"${VERSION}\"")
require_text(share/icons/hicolor/scalable/apps/${id}.svg "<svg")

# Each icon a PNG of its folder's size: the signature, then the IHDR chunk's
# width and height as four-byte big-endian numbers.
foreach(size 16 22 24 32 48 64 128 256)
  set(icon share/icons/hicolor/${size}x${size}/apps/${id}.png)
  require_file(${icon})
  file(READ "${PREFIX}/${icon}" header LIMIT 24 HEX)
  math(EXPR side "${size}" OUTPUT_FORMAT HEXADECIMAL)  # 0x10 ... 0x100
  string(REGEX REPLACE "^0x" "" side "${side}")
  string(PREPEND side "00000000")
  string(LENGTH "${side}" length)
  math(EXPR start "${length} - 8")
  string(SUBSTRING "${side}" ${start} 8 side)
  if(NOT header STREQUAL "89504e470d0a1a0a0000000d49484452${side}${side}")
    message(FATAL_ERROR "install check: ${icon} is not a ${size} x ${size} PNG (${header})")
  endif()
endforeach()
message(STATUS "install check: program, desktop entry, icons and version ${VERSION} in place")
