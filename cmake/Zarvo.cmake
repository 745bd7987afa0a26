# Helpers that let each folder declare itself in two lines.

# Adds every matching folder that has a CMakeLists.txt.
function(zarvo_add_folders)
  foreach(pattern IN LISTS ARGN)
    file(GLOB candidates LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${pattern})
    list(SORT candidates)
    foreach(dir IN LISTS candidates)
      if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${dir} AND EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
        add_subdirectory(${dir})
        set_property(GLOBAL APPEND PROPERTY ZARVO_FOLDERS ${dir})
      endif()
    endforeach()
  endforeach()
endfunction()

# zarvo_library(<target> [DEPS <targets or libraries>...])
# A static library of every .cpp in the calling folder; headers are included as
# "Folder/Sub/Type.hpp" from the source root.
function(zarvo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZARVO_LIBRARIES ${name})
endfunction()

# zarvo_program(<target> [DEPS ...]): an executable of every .cpp in the calling folder.
function(zarvo_program name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
endfunction()

# zarvo_test(<target> [DEPS ...] [ENV NAME=VALUE ...] [LABELS ...] [FILTER <gtest filter>])
# A GoogleTest binary of every .cpp in the calling folder, registered with CTest. FILTER leaves out
# tests that the folder registers its own way (e.g. under a private session bus).
# Without LABELS, a binary that links the test support (it starts the local service or a keyring)
# is labelled `service`, any other `unit`, so `ctest -L unit` runs in seconds.
function(zarvo_test name)
  cmake_parse_arguments(ARG "" "FILTER" "DEPS;ENV;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    if("ZarvoTestSupport" IN_LIST ARG_DEPS)
      set(ARG_LABELS service)
    else()
      set(ARG_LABELS unit)
    endif()
  endif()
  set(filter)
  if(ARG_FILTER)
    set(filter TEST_FILTER "${ARG_FILTER}")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE ZARVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             ZARVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # An empty ENVIRONMENT would vanish from the list and take LABELS' place.
  string(REPLACE ";" "\\;" labels "${ARG_LABELS}")
  set(properties LABELS "${labels}")
  if(ARG_ENV)
    list(APPEND properties ENVIRONMENT "${ARG_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${filter}
                       PROPERTIES ${properties})
endfunction()

# An INTERFACE library linking every library whose name starts with the prefix.
function(zarvo_umbrella name prefix)
  get_property(libs GLOBAL PROPERTY ZARVO_LIBRARIES)
  add_library(${name} INTERFACE)
  foreach(lib IN LISTS libs)
    string(FIND ${lib} ${prefix} at)
    if(at EQUAL 0)
      target_link_libraries(${name} INTERFACE ${lib})
    endif()
  endforeach()
endfunction()
