# Replays each fuzz target's seed corpus under the test build's sanitizers.
set(fuzz_dir ${PROJECT_SOURCE_DIR}/fuzz)
foreach(entry config:zelvane_config dns_message:zelvane_dns_message doh_get:zelvane_routes
              http_head:zelvane_http http_session:zelvane_http tcp_dns:zelvane_listener
              upstream_response:zelvane_upstream)
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 name)
  list(GET parts 1 lib)
  if(EXISTS ${fuzz_dir}/fuzz_${name}.cpp AND EXISTS ${fuzz_dir}/corpus/${name})
    add_executable(replay_${name} ${fuzz_dir}/fuzz_${name}.cpp ${fuzz_dir}/replay_main.cpp)
    target_link_libraries(replay_${name} PRIVATE ${lib})
    add_test(NAME fuzz_replay_${name} COMMAND replay_${name} ${fuzz_dir}/corpus/${name})
  endif()
endforeach()
