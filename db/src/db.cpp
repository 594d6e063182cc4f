// State types of this folder are header-only for now.
