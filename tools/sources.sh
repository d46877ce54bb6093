# Sourced by the scripts that build or regenerate tavo from a copy of its
# sources, so that objects left in src/ by an in-place install (src/*.o,
# src/*.so) never reach another build.

# copy_sources DEST: copies the package's sources into the directory DEST.
# In a git checkout these are the files git tracks or would track (the
# working tree's versions, untracked files not ignored by .gitignore
# included), so build products and anything else git ignores stay behind;
# elsewhere, the whole tree less .git and compiled objects.
copy_sources() {
  local dest=$1
  mkdir -p "$dest"
  if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    # A tracked file deleted in the working tree is listed but not copied.
    git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' file; do
        if [ -e "$file" ]; then printf '%s\0' "$file"; fi
      done | tar --null -T - -cf - | tar -xf - -C "$dest"
  else
    tar --exclude=./.git --exclude='*.o' --exclude='*.so' --exclude='*.dll' \
      -cf - . | tar -xf - -C "$dest"
  fi
}
