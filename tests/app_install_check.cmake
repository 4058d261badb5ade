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

require_file(bin/varnok-updater)
foreach(line "[Desktop Entry]" "Type=Application" "Name=Varnok Firmware Updater" "Exec=varnok-updater"
        "Icon=varnok-updater" "X-Morvane-Version=${VERSION}")
  require_text(share/applications/varnok-updater.desktop "${line}\n")
endforeach()
require_text(share/metainfo/varnok-updater.metainfo.xml "<release version=\"${VERSION}\"")

# Each icon a PNG of its folder's size: the signature, then the IHDR chunk's
# width and height as four-byte big-endian numbers.
foreach(size 16 32)
  set(icon share/icons/hicolor/${size}x${size}/apps/varnok-updater.png)
  require_file(${icon})
  file(READ "${PREFIX}/${icon}" header LIMIT 24 HEX)
  math(EXPR side "${size}" OUTPUT_FORMAT HEXADECIMAL)  # 0x10, 0x20
  string(REGEX REPLACE "^0x" "000000" side "${side}")
  if(NOT header STREQUAL "89504e470d0a1a0a0000000d49484452${side}${side}")
    message(FATAL_ERROR "install check: ${icon} is not a ${size} x ${size} PNG (${header})")
  endif()
endforeach()
message(STATUS "install check: program, desktop entry, icons and version ${VERSION} in place")
