# Vulkan programs: GLSL sources compiled to SPIR-V by glslc at build time and
# embedded in the binary, each registered at start-up as an
# avk2::ProgramBinaries named "<file stem>[_<SWITCH>_<VALUE>...]_<stage>",
# e.g. kernels/vk/020_cost.comp with CUMVS_NATIVE=0 -> "020_cost_CUMVS_NATIVE_0_comp".
#
#   kestrivan_add_vulkan_programs(<target>
#     SOURCES <file>...                       built once, without switches
#     [VARIANTS "<file>:<NAME>=<VALUE>[,<NAME>=<VALUE>...]" ...]
#                                             built once per entry, with -D switches
#     [INCLUDE_DIRS <dir>...])                 extra -I folders for #include
#
# The generated header "<target>_vk_programs.h" declares every program as
# `avk2::programs::program_<name>` for the code that launches it.
#
# Registration relies on static initialisers, which the linker drops from
# static archives when nothing references them. Executables and shared
# libraries therefore compile the generated sources themselves; a static
# library gets them through a companion archive linked whole-archive into
# everything that links the library.

find_program(KESTRIVAN_GLSLC glslc)
if(NOT KESTRIVAN_GLSLC)
  message(FATAL_ERROR
    "glslc was not found: it compiles the Vulkan compute programs to SPIR-V at build time. "
    "Install it (Debian package 'glslc', see scripts/packages.txt) or point KESTRIVAN_GLSLC at it.")
endif()

set(KESTRIVAN_GLSLC_FLAGS --target-env=vulkan1.2 CACHE STRING "Flags glslc gets for every Vulkan program")
mark_as_advanced(KESTRIVAN_GLSLC_FLAGS)

# Adds one program to the lists of the calling function: <out_sources> gets
# the generated files, <out_decls> the header declaration.
function(_kestrivan_vulkan_program target gen_dir header src defines out_sources out_decls)
  if(NOT IS_ABSOLUTE "${src}")
    set(src "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
  endif()
  if(NOT EXISTS "${src}")
    message(FATAL_ERROR "kestrivan_add_vulkan_programs(${target}): no such shader source: ${src}")
  endif()
  get_filename_component(stem "${src}" NAME_WLE)
  get_filename_component(stage "${src}" LAST_EXT)
  string(SUBSTRING "${stage}" 1 -1 stage)
  if(NOT stage MATCHES "^(comp|vert|tesc|tese|frag)$")
    message(FATAL_ERROR "kestrivan_add_vulkan_programs(${target}): ${src}: the extension must be "
                        ".comp, .vert, .tesc, .tese or .frag")
  endif()

  set(name "${stem}")
  set(define_flags)
  foreach(def ${defines})
    if(NOT def MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=([A-Za-z0-9_]+)$")
      message(FATAL_ERROR "kestrivan_add_vulkan_programs(${target}): bad switch '${def}' for ${src}: "
                          "expected NAME=VALUE of letters, digits and '_'")
    endif()
    string(APPEND name "_${CMAKE_MATCH_1}_${CMAKE_MATCH_2}")
    list(APPEND define_flags "-D${CMAKE_MATCH_1}=${CMAKE_MATCH_2}")
  endforeach()
  string(APPEND name "_${stage}")
  if(NOT name MATCHES "^[A-Za-z0-9_]+$")
    message(FATAL_ERROR "kestrivan_add_vulkan_programs(${target}): program name '${name}' may hold "
                        "only letters, digits and '_'")
  endif()
  get_property(seen GLOBAL PROPERTY KESTRIVAN_VULKAN_PROGRAM_NAMES)
  if(name IN_LIST seen)
    message(FATAL_ERROR "kestrivan_add_vulkan_programs(${target}): program '${name}' is registered twice")
  endif()
  set_property(GLOBAL APPEND PROPERTY KESTRIVAN_VULKAN_PROGRAM_NAMES "${name}")

  set(words "${gen_dir}/${name}.spv.inc")
  set(depfile "${gen_dir}/${name}.spv.d")
  file(RELATIVE_PATH rel_src "${CMAKE_SOURCE_DIR}" "${src}")
  file(RELATIVE_PATH rel_words "${CMAKE_BINARY_DIR}" "${words}")
  add_custom_command(
    OUTPUT "${words}"
    COMMAND "${KESTRIVAN_GLSLC}" ${KESTRIVAN_GLSLC_FLAGS} ${_kestrivan_include_flags} ${define_flags}
            -fshader-stage=${stage} -mfmt=c -MD -MF "${depfile}" -o "${words}" "${src}"
    MAIN_DEPENDENCY "${src}"
    DEPFILE "${depfile}"
    COMMENT "Compiling Vulkan program ${name}"
    VERBATIM)

  set(cpp "${gen_dir}/${name}.cpp")
  file(GENERATE OUTPUT "${cpp}" CONTENT
"// Generated from ${rel_src} by cmake/KestrivanShaders.cmake: do not edit.
#include <cstdint>

#include \"${header}\"

namespace {

alignas(4) const std::uint32_t kSpirvWords[] =
#include \"${name}.spv.inc\"
    ;

constexpr avk2::ProgramBinary kSpirv(kSpirvWords, sizeof(kSpirvWords));

}  // namespace

namespace avk2::programs {

extern const ProgramBinaries program_${name}({&kSpirv}, \"${name}\");

}  // namespace avk2::programs
")
  set(${out_sources} ${${out_sources}} "${words}" "${cpp}" PARENT_SCOPE)
  set(${out_decls} "${${out_decls}}extern const ProgramBinaries program_${name};\n" PARENT_SCOPE)
endfunction()

function(kestrivan_add_vulkan_programs target)
  cmake_parse_arguments(ARG "" "" "SOURCES;VARIANTS;INCLUDE_DIRS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrivan_add_vulkan_programs(${target}): unexpected arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "kestrivan_add_vulkan_programs: no target named ${target}")
  endif()

  set(gen_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_vk_programs")
  set(header "${target}_vk_programs.h")
  set(_kestrivan_include_flags)
  foreach(dir ${ARG_INCLUDE_DIRS})
    if(NOT IS_ABSOLUTE "${dir}")
      set(dir "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
    endif()
    list(APPEND _kestrivan_include_flags "-I${dir}")
  endforeach()

  set(generated)
  set(decls)
  foreach(src ${ARG_SOURCES})
    _kestrivan_vulkan_program(${target} "${gen_dir}" "${header}" "${src}" "" generated decls)
  endforeach()
  foreach(variant ${ARG_VARIANTS})
    if(NOT variant MATCHES "^([^:]+):(.+)$")
      message(FATAL_ERROR "kestrivan_add_vulkan_programs(${target}): bad variant '${variant}': "
                          "expected <file>:<NAME>=<VALUE>[,<NAME>=<VALUE>...]")
    endif()
    set(src "${CMAKE_MATCH_1}")
    string(REPLACE "," ";" defines "${CMAKE_MATCH_2}")
    _kestrivan_vulkan_program(${target} "${gen_dir}" "${header}" "${src}" "${defines}" generated decls)
  endforeach()
  if(NOT generated)
    message(FATAL_ERROR "kestrivan_add_vulkan_programs(${target}): no SOURCES or VARIANTS given")
  endif()

  file(GENERATE OUTPUT "${gen_dir}/${header}" CONTENT
"// Generated by cmake/KestrivanShaders.cmake: do not edit.
// The Vulkan programs embedded in ${target}.
#pragma once

#include \"base/gpu/libgpu/vulkan/engine/program_registry.h\"

namespace avk2::programs {

${decls}
}  // namespace avk2::programs
")
  list(APPEND generated "${gen_dir}/${header}")

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
    set(programs_lib ${target}_vk_programs)
    add_library(${programs_lib} STATIC ${generated})
    target_include_directories(${programs_lib} PUBLIC "${gen_dir}")
    target_link_libraries(${programs_lib} PUBLIC kestrivan_gpu)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(scope INTERFACE)
    else()
      set(scope PUBLIC)
    endif()
    target_link_libraries(${target} ${scope} "$<LINK_LIBRARY:WHOLE_ARCHIVE,${programs_lib}>")
    target_include_directories(${target} ${scope} "${gen_dir}")
  else()
    target_sources(${target} PRIVATE ${generated})
    target_include_directories(${target} PRIVATE "${gen_dir}")
    target_link_libraries(${target} PRIVATE kestrivan_gpu)
  endif()
endfunction()
