# Turns a SQL script into a C++ source file holding it as one string constant.
file(READ ${INPUT} content)
file(WRITE ${OUTPUT} "// Generated from schema.sql at build time.\n#include <string_view>\nnamespace quorvanta::shell {\nextern const std::string_view SCHEMA;\nconst std::string_view SCHEMA = R\"quorvanta_schema(${content})quorvanta_schema\";\n}\n")
