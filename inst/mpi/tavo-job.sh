#!/bin/bash
# A batch job running an R script on MPI ranks: the master and two workers.
#
#   sbatch tavo-job.sh job.R [arguments of job.R]     (Slurm)
#   qsub -F "job.R" tavo-job.sh                       (PBS/Torque)
#   bash tavo-job.sh job.R [arguments of job.R]       (this machine)
#
# job.R runs on the master with `cl`, a cluster of the other ranks, and
# uses it as any cluster: tavo(y, cluster = cl). The job ends when job.R
# does, with status 0, or 1 when job.R failed.
#SBATCH --job-name=tavo
#SBATCH --ntasks=3
#SBATCH --time=01:00:00
#PBS -N tavo
#PBS -l nodes=1:ppn=3,walltime=01:00:00
set -euo pipefail
[ -n "${PBS_O_WORKDIR:-}" ] && cd "$PBS_O_WORKDIR"
# module load R openmpi      # as the site provides them
ranks=${SLURM_NTASKS:-${PBS_NP:-${TAVO_RANKS:-3}}}
launcher=$(Rscript -e 'cat(system.file("mpi", "tavo-mpi.R", package = "tavo"))')
if [ -z "$launcher" ]; then
  echo "tavo-job.sh: tavo is not installed in R's library (R_LIBS)" >&2
  exit 1
fi
exec mpirun -np "$ranks" Rscript "$launcher" "$@"
