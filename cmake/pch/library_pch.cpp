// Carrier of the components' precompiled header; holds no code.
