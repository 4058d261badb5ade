# The updater window's tests (QtTest), headless on the offscreen platform.
# Included from tests/CMakeLists.txt; nothing here without Qt 6.
if(NOT TARGET varnok_updater_ui)
  return()
endif()
find_package(Qt6 COMPONENTS Widgets Test QUIET)
if(NOT TARGET Qt6::Test)
  message(STATUS "Qt 6 Test not found: the window's tests are not built")
  return()
endif()

# app_test(<name> <sources>...): a QtTest program on the window's library.
function(app_test name)
  cmake_parse_arguments(PARSE_ARGV 1 APP "NO_TEST" "" "")
  add_executable(${name} ${APP_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_compile_options(${name} PRIVATE ${VARNOK_WARNINGS})
  target_link_libraries(${name} PRIVATE varnok_updater_ui varnok_source_root Qt6::Test)
  if(TARGET varnok_sim)
    target_link_libraries(${name} PRIVATE varnok_sim)
  endif()
  if(APP_NO_TEST)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 240
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_FORCE_STDERR_LOGGING=1;VARNOK_ALLOW_STANDIN=1;XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state")
endfunction()

app_test(app_dialog_test app_dialog_test.cpp)
target_compile_definitions(app_dialog_test PRIVATE VARNOK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# The picture at 200 %, as on a high-density screen.
add_test(NAME app_dialog_test_200 COMMAND app_dialog_test pictureIsSharp pictureSitsOnADarkWindow artAndIcon)
set_tests_properties(app_dialog_test_200 PROPERTIES TIMEOUT 240
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_SCALE_FACTOR=2;QT_FORCE_STDERR_LOGGING=1;XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state")
if(TARGET varnok_sim)
  app_test(app_update_test app_update_test.cpp)
endif()

# The keys as typed: real key events, in an X server of the test's own so
# they reach no one else's window. Without xvfb-run the test skips.
find_program(VARNOK_XVFB_RUN xvfb-run)
if(VARNOK_XVFB_RUN)
  app_test(app_keys_test app_keys_test.cpp NO_TEST)
  add_test(NAME app_keys_test COMMAND "${VARNOK_XVFB_RUN}" -a -s "-screen 0 1024x768x24 -dpi 96"
           $<TARGET_FILE:app_keys_test>)
  set_tests_properties(app_keys_test PROPERTIES TIMEOUT 240
    ENVIRONMENT "QT_QPA_PLATFORM=xcb;QT_FORCE_STDERR_LOGGING=1;VARNOK_ALLOW_STANDIN=1;XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state")
else()
  app_test(app_keys_test app_keys_test.cpp)  # skips, saying what it needs
endif()

# varnok-updater --simulate, started as a user starts it and driven by keys.
if(TARGET varnok_sim)
  add_executable(app_simulate_test app_simulate_test.cpp)
  set_target_properties(app_simulate_test PROPERTIES AUTOMOC ON)
  target_compile_options(app_simulate_test PRIVATE ${VARNOK_WARNINGS})
  target_link_libraries(app_simulate_test PRIVATE Qt6::Test)
  target_include_directories(app_simulate_test PRIVATE "${PROJECT_SOURCE_DIR}")
  target_compile_definitions(app_simulate_test PRIVATE VARNOK_UPDATER_PROGRAM="$<TARGET_FILE:varnok-updater>")
  add_dependencies(app_simulate_test varnok-updater)
  if(VARNOK_XVFB_RUN)
    add_test(NAME app_simulate_test COMMAND "${VARNOK_XVFB_RUN}" -a -s "-screen 0 1024x768x24 -dpi 96"
             $<TARGET_FILE:app_simulate_test>)
  else()
    add_test(NAME app_simulate_test COMMAND app_simulate_test)  # skips, saying what it needs
  endif()
  set_tests_properties(app_simulate_test PROPERTIES TIMEOUT 300 ENVIRONMENT "QT_FORCE_STDERR_LOGGING=1")
endif()


# The run on a private session bus, watched by dbus-monitor.
find_program(VARNOK_DBUS_RUN_SESSION dbus-run-session)
if(TARGET varnok_sim)
  find_package(Qt6 COMPONENTS DBus QUIET)
  app_test(app_desktop_test app_desktop_test.cpp NO_TEST)
  target_link_libraries(app_desktop_test PRIVATE Qt6::DBus)
  if(VARNOK_DBUS_RUN_SESSION)
    add_test(NAME app_desktop_test COMMAND "${VARNOK_DBUS_RUN_SESSION}" -- $<TARGET_FILE:app_desktop_test>)
  else()
    add_test(NAME app_desktop_test COMMAND app_desktop_test)  # skips, saying what it needs
  endif()
  set_tests_properties(app_desktop_test PROPERTIES TIMEOUT 240
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_FORCE_STDERR_LOGGING=1;VARNOK_ALLOW_STANDIN=1;XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state")
endif()

# Closing mid-run ends the whole program, so it is watched from outside.
if(TARGET varnok_sim)
  add_executable(app_close_child app_close_child.cpp)
  target_compile_options(app_close_child PRIVATE ${VARNOK_WARNINGS})
  target_link_libraries(app_close_child PRIVATE varnok_updater_ui varnok_sim varnok_source_root Qt6::Test)
  app_test(app_close_test app_close_test.cpp)
  target_compile_definitions(app_close_test PRIVATE VARNOK_CLOSE_CHILD="$<TARGET_FILE:app_close_child>")
  add_dependencies(app_close_test app_close_child)
endif()

# What cmake --install puts on the desktop.
add_test(NAME app_install_check
         COMMAND "${CMAKE_COMMAND}" -DBUILD_DIR=${PROJECT_BINARY_DIR} -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/install-check
                 -DVERSION=${PROJECT_VERSION} -P "${CMAKE_CURRENT_SOURCE_DIR}/app_install_check.cmake")

# On an X server Qt reads the keyboard map through libxkbcommon-x11, whose
# strndup of atom names that are not NUL-terminated AddressSanitizer's strict
# string checks take for an overflow; the tests on one run without them.
# They, and the desktop test with its dbus-monitor, also start programs from
# a process with threads, which ThreadSanitizer refuses unless told that the
# child only goes on to run another program.
foreach(test app_keys_test app_simulate_test app_desktop_test)
  if(TEST ${test})
    set_property(TEST ${test} PROPERTY ENVIRONMENT_MODIFICATION
                 "ASAN_OPTIONS=string_append::strict_string_checks=0" "TSAN_OPTIONS=string_append::die_after_fork=0")
  endif()
endforeach()

# Under ThreadSanitizer the window on a real X server meets xcb's reader
# thread inside the X libraries, which are not instrumented: the reports that
# come of it now and then are the libraries', not the program's. The window's
# own threads stay checked by the tests that run it in this process.
if(VARNOK_SANITIZE MATCHES "thread" AND TEST app_simulate_test)
  set_tests_properties(app_simulate_test PROPERTIES DISABLED TRUE)
endif()
