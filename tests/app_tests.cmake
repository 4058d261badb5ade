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
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_compile_options(${name} PRIVATE ${VARNOK_WARNINGS})
  target_link_libraries(${name} PRIVATE varnok_updater_ui Qt6::Test)
  if(TARGET varnok_sim)
    target_link_libraries(${name} PRIVATE varnok_sim)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 240
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_FORCE_STDERR_LOGGING=1;VARNOK_ALLOW_STANDIN=1;XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state")
endfunction()

app_test(app_dialog_test app_dialog_test.cpp)
target_compile_definitions(app_dialog_test PRIVATE VARNOK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
if(TARGET varnok_sim)
  app_test(app_update_test app_update_test.cpp)
endif()

# Closing mid-run ends the whole program, so it is watched from outside.
if(TARGET varnok_sim)
  add_executable(app_close_child app_close_child.cpp)
  target_compile_options(app_close_child PRIVATE ${VARNOK_WARNINGS})
  target_link_libraries(app_close_child PRIVATE varnok_updater_ui varnok_sim Qt6::Test)
  app_test(app_close_test app_close_test.cpp)
  target_compile_definitions(app_close_test PRIVATE VARNOK_CLOSE_CHILD="$<TARGET_FILE:app_close_child>")
  add_dependencies(app_close_test app_close_child)
endif()

# What cmake --install puts on the desktop.
add_test(NAME app_install_check
         COMMAND "${CMAKE_COMMAND}" -DBUILD_DIR=${PROJECT_BINARY_DIR} -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/install-check
                 -DVERSION=${PROJECT_VERSION} -P "${CMAKE_CURRENT_SOURCE_DIR}/app_install_check.cmake")
