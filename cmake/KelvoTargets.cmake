include(GoogleTest)

# Suites named here are thread-heavy whatever their files are called (they
# start the player, the loader or the engine's services). The property
# KELVO_THREAD_HEAVY of the executable carries the mark and gives the suite
# the "threads" label; under TSan every suite that runs no JVM is built and
# run anyway.
set(KELVO_THREAD_HEAVY_SUITES
    engine_core_tests engine_filesystem_tests engine_lua_application_tests
    engine_render_tests player_tests player_story_tests
    CACHE INTERNAL "suites marked thread-heavy")

# Suites whose tests use TCP port 5577 on 127.0.0.1 (the tracking camera's
# sensor link): they hold one resource lock, so no two run at once.
set(KELVO_PORT_5577_SUITES
    engine_scene_threads_tests engine_lua_lapi_threads_tests
    CACHE INTERNAL "suites that use the sensor link's port")

# kelvo_add_test(NAME SOURCES... [THREADS] [JVM] [LIBS libs...] [FIXTURES names...])
# One GoogleTest executable. THREADS marks a thread-heavy suite. JVM suites
# link the shared engine (the copy the JVM loads) in place of the archive, and
# are left out of the tsan configuration: TSan cannot host the JVM.
function(kelvo_add_test name)
  cmake_parse_arguments(T "THREADS;JVM" "" "SOURCES;LIBS;FIXTURES" ${ARGN})
  if(KELVO_CONFIG STREQUAL "tsan" AND T_JVM)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_JVM)
    set(engine kelvo_jvm_support)
  else()
    set(engine kelvo_test_support kelvo_engine)
  endif()
  target_link_libraries(${name} PRIVATE ${engine} ${T_LIBS}
                        PkgConfig::GMOCK PkgConfig::GTEST_MAIN PkgConfig::GTEST Threads::Threads)
  if(T_THREADS OR name IN_LIST KELVO_THREAD_HEAVY_SUITES)
    set_property(TARGET ${name} PROPERTY KELVO_THREAD_HEAVY TRUE)
  endif()
  # One label per suite: a list would be split on its way through discovery.
  get_property(heavy TARGET ${name} PROPERTY KELVO_THREAD_HEAVY)
  set(labels unit)
  if(heavy)
    set(labels threads)
  elseif(T_JVM)
    set(labels jvm)
  endif()
  set(fixtures "")
  if(T_FIXTURES)
    set(fixtures FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  set(locks "")
  if(name IN_LIST KELVO_PORT_5577_SUITES)
    set(locks RESOURCE_LOCK kelvo_port_5577)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES LABELS "${labels}" TIMEOUT 300 ${fixtures} ${locks})
endfunction()

# kelvo_add_tests_in(DIR): every directory of tests/ gets one executable from
# its *_test.cpp files, one more from its *_threads_test.cpp files (thread-heavy),
# and one per *_jvm_test.cpp file (one JVM per process).
function(kelvo_add_tests_in dir)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${dir})
  string(REPLACE "/" "_" base "${rel}")
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(plain "")
  set(threads "")
  foreach(f ${all})
    if(f MATCHES "_threads_test\\.cpp$")
      list(APPEND threads ${f})
    elseif(f MATCHES "_jvm_test\\.cpp$")
      get_filename_component(stem ${f} NAME_WE)
      kelvo_add_test(${base}_${stem} SOURCES ${f} JVM FIXTURES ${KELVO_FIXTURES_${base}})
    else()
      list(APPEND plain ${f})
    endif()
  endforeach()
  if(plain)
    kelvo_add_test(${base}_tests SOURCES ${plain} FIXTURES ${KELVO_FIXTURES_${base}})
  endif()
  if(threads)
    kelvo_add_test(${base}_threads_tests SOURCES ${threads} THREADS FIXTURES ${KELVO_FIXTURES_${base}})
  endif()
endfunction()
