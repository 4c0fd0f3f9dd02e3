/* Included ahead of every source of the image (the build passes it with -include). The image
   is one program that nothing links against, so every symbol, declared or defined, is hidden:
   the compiler then reaches even an object or function defined in another file PC-relative,
   where a default-visibility declaration would go through a GOT slot that a loader would have
   to fill. */
#pragma GCC visibility push(hidden)
