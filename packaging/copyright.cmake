# Writes the package's copyright file in Debian's machine-readable form, its
# licence text taken from the repository's LICENSE so the two cannot differ.
function(tessaline_write_copyright license_file output)
    file(STRINGS "${license_file}" lines)
    set(text "")
    foreach(line IN LISTS lines)
        if(line STREQUAL "")
            string(APPEND text " .\n")
        else()
            string(APPEND text " ${line}\n")
        endif()
    endforeach()
    file(WRITE "${output}.new"
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
        "Upstream-Name: Tessaline\n"
        "Upstream-Contact: The Tessaline developers <tessaline@example.org>\n"
        "\n"
        "Files: *\n"
        "Copyright: 2026 The Tessaline developers\n"
        "License: MIT\n"
        "\n"
        "License: MIT\n"
        "${text}")
    # Rewritten only when it changes, so the package is not rebuilt for nothing.
    file(COPY_FILE "${output}.new" "${output}" ONLY_IF_DIFFERENT)
    file(REMOVE "${output}.new")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${license_file}")
endfunction()
