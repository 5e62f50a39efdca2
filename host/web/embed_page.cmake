# Writes a C++ file that holds every file of the page as a byte array, with
# the table that page_assets() answers. Run at build time:
#   cmake -DPAGE_DIR=... -DOUTPUT=... -DFILES=index.html,monitor.js,... -P embed_page.cmake
# index.html is served as "/".
string(REPLACE "," ";" FILES "${FILES}")
set(arrays "")
set(rows "")
set(n 0)
foreach(file ${FILES})
  file(READ "${PAGE_DIR}/${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(file MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(file MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(file MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(file MATCHES "\\.svg$")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "embed_page: no content type for ${file}")
  endif()
  if(file STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${file}")
  endif()
  string(APPEND arrays "const unsigned char kAsset${n}[] = {${bytes}0};\n")
  string(APPEND rows "    {\"${path}\", \"${type}\", kAsset${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from host/web/page by embed_page.cmake; do not edit.\n"
  "#include \"web/page_assets.h\"\n\n"
  "namespace korvel1::host {\n\nnamespace {\n\n${arrays}\n"
  "const PageAsset kAssets[] = {\n${rows}};\n\n} // namespace\n\n"
  "std::span<const PageAsset> page_assets() { return kAssets; }\n\n"
  "} // namespace korvel1::host\n")
# Rewritten only when it changed, so that a build without page edits
# compiles nothing again.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
