// Placeholder until the decompressor lands.
