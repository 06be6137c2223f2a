# The fuzz targets: fuzz/fuzz_<name>.cpp, its seed corpus fuzz/corpus/<name>,
# and the libraries it exercises (joined by "+"). The libFuzzer build (fuzz/) and the corpus
# replay of the tests (tests/fuzz_replay.cmake) both read this one list.
set(zelvane_fuzz_targets
  cache_answer:zelvane_cache
  config:zelvane_config
  dns_message:zelvane_dns
  doh_get:zelvane_routes
  h2_answer:zelvane_http_client
  h2_server:zelvane_http
  http_head:zelvane_http
  http_session:zelvane_http
  route_table:zelvane_split
  tcp_dns:zelvane_listener
  upstream_response:zelvane_http_client
  local_answer:zelvane_local
  upstream_dns_answer:zelvane_bootstrap+zelvane_dns_client)
