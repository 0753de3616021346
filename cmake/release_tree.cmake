# Builds the installation tree of a release and its manifest, ready to be signed and packed.
#
#   cmake -DSOURCE_ROOT=... -DBINARY_DIR=... -DOUTPUT=... -DVERSION=... -DPUBLIC_KEY=...
#         -DPROGRAM_FILES="path;path" -DSCRIPT_PROGRAM_FILES="path;path" -DLOCK_ENTRIES="name=version;..." -P release_tree.cmake
#
# The manifest is signed outside the build with the release key, which the build never holds:
# this script refuses a private key and a key made for tests. Modes follow a fixed rule by path
# (programs and the files directly in scripts/ 0700, everything else 0600), never the source
# tree's own attributes.

foreach(required SOURCE_ROOT BINARY_DIR OUTPUT VERSION PUBLIC_KEY)
    if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
        message(FATAL_ERROR "release tree: ${required} is not set")
    endif()
endforeach()

# The release public key: a PEM public key, never a private one and never a key for tests.
get_filename_component(key_path "${PUBLIC_KEY}" ABSOLUTE)
if(NOT EXISTS "${key_path}")
    message(FATAL_ERROR "release tree: the release public key ${key_path} is missing")
endif()
file(READ "${key_path}" key_text)
if(key_text MATCHES "PRIVATE KEY")
    message(FATAL_ERROR "release tree: ${key_path} holds a private key; signing is done outside the build")
endif()
if(NOT key_text MATCHES "^-----BEGIN PUBLIC KEY-----")
    message(FATAL_ERROR "release tree: ${key_path} is not a PEM public key")
endif()
string(TOLOWER "${key_text}" key_lower)
foreach(place "${SOURCE_ROOT}/tests/" "${BINARY_DIR}/" "/tmp/")
    string(FIND "${key_path}" "${place}" at)
    if(at EQUAL 0)
        message(FATAL_ERROR "release tree: refusing the test key ${key_path}")
    endif()
endforeach()
if(key_lower MATCHES "test")
    message(FATAL_ERROR "release tree: refusing the test key ${key_path}")
endif()

file(REMOVE_RECURSE "${OUTPUT}")
file(MAKE_DIRECTORY "${OUTPUT}")

# Programs built by this build: the installation's own, and the tools that live in scripts/.
foreach(program_file IN LISTS PROGRAM_FILES)
    file(COPY "${program_file}" DESTINATION "${OUTPUT}")
endforeach()
foreach(program_file IN LISTS SCRIPT_PROGRAM_FILES)
    file(COPY "${program_file}" DESTINATION "${OUTPUT}/scripts")
endforeach()
file(WRITE "${OUTPUT}/quorvanta_version"
     "# The installed Quorvanta version. The server and the updater read it; a release replaces it.\n"
     "APPLICATION_VERSION = \"${VERSION}\"\n")
file(COPY_FILE "${key_path}" "${OUTPUT}/release-public-key.pem")
set(lock_text "")
foreach(entry IN LISTS LOCK_ENTRIES)
    string(REPLACE "=" " " entry "${entry}")
    string(APPEND lock_text "${entry}\n")
endforeach()
file(WRITE "${OUTPUT}/dependencies.lock" "${lock_text}")
foreach(root_file README.md .gitignore PRIVACY.md SUPPORT.md SECURITY.md CHANGELOG.md LICENSE
        CMakeLists.txt CMakePresets.json)
    if(EXISTS "${SOURCE_ROOT}/${root_file}")
        file(COPY "${SOURCE_ROOT}/${root_file}" DESTINATION "${OUTPUT}")
    endif()
endforeach()
foreach(folder browser_extensions docs quorvanta_app scripts)
    if(IS_DIRECTORY "${SOURCE_ROOT}/${folder}")
        file(COPY "${SOURCE_ROOT}/${folder}" DESTINATION "${OUTPUT}"
             PATTERN "__pycache__" EXCLUDE PATTERN ".env" EXCLUDE PATTERN ".git" EXCLUDE)
    endif()
endforeach()

# The OCR worker lives with the installation's data files.
if(DEFINED OCR_WORKER AND NOT "${OCR_WORKER}" STREQUAL "")
    file(MAKE_DIRECTORY "${OUTPUT}/quorvanta_app")
    file(COPY_FILE "${OCR_WORKER}" "${OUTPUT}/quorvanta_app/ocr_worker")
endif()

# Every release lists these (kept equal to the updater's own list).
set(required_files app quorvanta_version quorvanta_updates dependencies.lock release-public-key.pem
    scripts/apply_update scripts/start_quorvanta scripts/backup_sqlite
    scripts/create_backup_bundle scripts/backup_quorvanta scripts/hold_maintenance_lock
    scripts/wsl_loopback_proxy scripts/run_scheduled_bank_syncs scripts/run_bank_sync_schedule)
set(missing "")
foreach(required IN LISTS required_files)
    if(NOT EXISTS "${OUTPUT}/${required}")
        list(APPEND missing "${required}")
    endif()
endforeach()
if(missing)
    message(WARNING "release tree: the tree lacks required files, so the updater will refuse it: ${missing}")
endif()

# Modes by path, and the manifest's file list in path order.
file(GLOB_RECURSE tree_files RELATIVE "${OUTPUT}" LIST_DIRECTORIES false "${OUTPUT}/*")
list(SORT tree_files)
set(entries "")
foreach(relative IN LISTS tree_files)
    set(executable FALSE)
    if(relative MATCHES "^(app|quorvanta_updates|native_launcher|quorvanta_app/bank_sync_worker|quorvanta_app/ocr_worker)$"
       OR relative MATCHES "^scripts/[^/]+$")
        set(executable TRUE)
    endif()
    if(executable)
        file(CHMOD "${OUTPUT}/${relative}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    else()
        file(CHMOD "${OUTPUT}/${relative}" PERMISSIONS OWNER_READ OWNER_WRITE)
    endif()
    file(SHA256 "${OUTPUT}/${relative}" digest)
    string(REPLACE "\\" "\\\\" json_path "${relative}")
    string(REPLACE "\"" "\\\"" json_path "${json_path}")
    list(APPEND entries "    {\n      \"path\": \"${json_path}\",\n      \"sha256\": \"${digest}\"\n    }")
endforeach()
list(JOIN entries ",\n" joined)
file(WRITE "${OUTPUT}/quorvanta-update.json"
     "{\n  \"files\": [\n${joined}\n  ],\n  \"minimum_updater\": 1,\n  \"product\": \"quorvanta\",\n"
     "  \"schema\": 1,\n  \"version\": \"${VERSION}\"\n}\n")
file(CHMOD "${OUTPUT}/quorvanta-update.json" PERMISSIONS OWNER_READ OWNER_WRITE)
message(STATUS "release tree: ${OUTPUT} with its manifest; sign quorvanta-update.json with the "
               "release key outside the build (64-byte Ed25519 signature as quorvanta-update.sig)")
