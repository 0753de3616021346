-- The profile database. Every statement is "if not exists" so that an existing profile keeps its
-- tables as they are; init_db adds the columns older profiles lack.
PRAGMA foreign_keys = ON;
