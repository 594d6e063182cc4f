// The unit that makes the shared precompiled headers: it includes nothing of its own.
