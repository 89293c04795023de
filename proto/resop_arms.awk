# The arms of nfs_resop4 as an X-macro list, read from nfs41_prot.x, so
# that the reply decoder of nfs41_shapes.c can size each result record to
# its operation without a second list to keep in step with the definition:
#   #define NFS41_RESOP_ARMS(X) X(OP_ACCESS, ACCESS4res, opaccess) ...
#   awk -v out=FILE -f resop_arms.awk nfs41_prot.x
/^union nfs_resop4 / { inside = 1; next }
inside && /^};/ { inside = 0 }
inside {
    line = $0
    gsub(/\/\*.*\*\//, "", line)
    body = body " " line
}
END {
    print "/* Generated from nfs41_prot.x by resop_arms.awk. */" > out
    print "#define NFS41_RESOP_ARMS(X) \\" > out
    n = 0
    while (match(body, /case[ \t]+OP_[A-Z0-9_]+:[ \t]+[A-Za-z0-9_]+[ \t]+[A-Za-z0-9_]+;/)) {
        entry = substr(body, RSTART, RLENGTH)
        body = substr(body, RSTART + RLENGTH)
        sub(/^case[ \t]+/, "", entry)
        sub(/;$/, "", entry)
        split(entry, f, /[: \t]+/)
        printf "    X(%s, %s, %s) \\\n", f[1], f[2], f[3] > out
        n++
    }
    print "" > out
    if (n == 0) {
        print "resop_arms.awk: no arm of nfs_resop4 found" > "/dev/stderr"
        exit 1
    }
}
